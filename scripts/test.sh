#!/usr/bin/env bash
# Builds and installs the module into the project environment, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
# C++ tests: only their targets, in a build directory of their own.
ctest_dir="build/ctest-$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
cmake -S . -B "$ctest_dir" -DOVRA_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$ctest_dir" --target ovra_crash_test ovra_rules_test ovra_statement_walk_test >/dev/null
(cd "$ctest_dir" && ctest --output-on-failure)
# Run from outside the source tree so the installed module is the one tested.
cd tests && "$PY" -m pytest -q -p no:cacheprovider "$@"
