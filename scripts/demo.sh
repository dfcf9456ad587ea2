#!/usr/bin/env bash
# Builds and installs the module, then analyses a file (by default the sample)
# and prints the record. Exits non-zero when the analysis failed.
set -euo pipefail
caller_dir="$PWD"
cd "$(dirname "$0")/.."
FILE="${1:-examples/sample.py}"
[ -n "${1:-}" ] && [[ "$FILE" != /* ]] && FILE="$caller_dir/$FILE"
bash scripts/setup.sh
source scripts/venv.sh
"$PY" - "$FILE" <<'PY'
import json, sys
import ovra_python

result = ovra_python.analyze_python_file(sys.argv[1])
result.get("metadata", {}).pop("original_code", None)
print(json.dumps(result, indent=2, default=repr))
sys.exit(0 if result.get("success") else 1)
PY
