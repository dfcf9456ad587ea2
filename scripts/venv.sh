# Sourced by the other scripts: the project's virtual environment. An active
# environment is used as it is; otherwise .venv at the repository root.
if [ -n "${VIRTUAL_ENV:-}" ]; then
  VENV="$VIRTUAL_ENV"
else
  VENV="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"
fi
PY="$VENV/bin/python"
