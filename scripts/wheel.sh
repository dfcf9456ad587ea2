#!/usr/bin/env bash
# Builds a wheel of the package (extension, command-line package, type stubs),
# then repairs it with auditwheel into a manylinux wheel that carries the
# shared libraries it links. Prints the repaired wheel's path.
#
#     bash scripts/wheel.sh [OUTPUT_DIR]      (default: wheelhouse/)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-wheelhouse}"
mkdir -p "$out" && out="$(cd "$out" && pwd)"
bash scripts/setup.sh
source scripts/venv.sh
dist="$(mktemp -d)"
trap 'rm -rf "$dist"' EXIT
echo "wheel: building the wheel" >&2
"$PY" -m pip wheel -q --no-build-isolation --no-deps -w "$dist" . 2>&1 | { grep -v "^WARNING: Location" >&2 || true; }
echo "wheel: repairing it into a manylinux wheel" >&2
PATH="$VENV/bin:$PATH" "$PY" -m auditwheel repair -w "$out" "$dist"/*.whl 2>&1 | grep -i "written to" >&2
ls -t "$out"/*.whl | head -1
