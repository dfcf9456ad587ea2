#!/usr/bin/env bash
# Runs the test suite on every supported interpreter found (Python 3.11,
# 3.12 and 3.13, on PATH or under pyenv), each in its own environment
# .venv-3.X at the repository root. Exits non-zero when any run fails.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=()
ran=0
for version in 3.11 3.12 3.13; do
  python=""
  # A pyenv shim may name a version that is not active: take pyenv's own prefix first.
  if command -v pyenv >/dev/null 2>&1; then
    installed="$(pyenv versions --bare | grep -E "^$version(\.[0-9]+)?$" | tail -1 || true)"
    prefix="$( [ -n "$installed" ] && pyenv prefix "$installed" 2>/dev/null || true)"
    [ -n "$prefix" ] && [ -x "$prefix/bin/python$version" ] && python="$prefix/bin/python$version"
  fi
  if [ -z "$python" ] && "python$version" -c 'import sys' >/dev/null 2>&1; then
    python="$(command -v "python$version")"
  fi
  if [ -z "$python" ]; then
    echo "test-all: Python $version not found, skipped" >&2
    continue
  fi
  venv="$PWD/.venv-$version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  echo "test-all: Python $version ($python)" >&2
  ran=$((ran + 1))
  VIRTUAL_ENV="$venv" PYTHON="$python" bash scripts/test.sh "$@" || failed+=("$version")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: failed on Python ${failed[*]}" >&2
  exit 1
fi
echo "test-all: passed on $ran interpreter(s)" >&2
