#!/usr/bin/env bash
# Create a fresh environment, install torch (CPU) and the package, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
python3 -m venv "$VENV"
"$VENV/bin/pip" install --quiet torch==2.13.0
"$VENV/bin/pip" install --quiet ".[test]"
"$VENV/bin/python" -m pytest "$@"
