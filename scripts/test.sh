#!/usr/bin/env bash
# Builds and installs the module into the project environment, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
# C++ tests: only their targets, in a build directory of their own.
cmake -S . -B build/ctest -DOVRA_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/ctest --target ovra_crash_test >/dev/null
(cd build/ctest && ctest --output-on-failure)
# Run from outside the source tree so the installed module is the one tested.
cd tests && "$PY" -m pytest -q -p no:cacheprovider "$@"
