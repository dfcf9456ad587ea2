#!/usr/bin/env bash
# Builds and installs the module into the project environment, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
# Run from outside the source tree so the installed module is the one tested.
cd tests && "$PY" -m pytest -q -p no:cacheprovider "$@"
