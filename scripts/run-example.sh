#!/usr/bin/env bash
# Create a fresh environment, install torch (CPU) and the package, and start the
# example configuration run in this terminal. Extra arguments go to the example
# (see: examples/configure_vit.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
python3 -m venv "$VENV"
"$VENV/bin/pip" install --quiet torch==2.13.0
"$VENV/bin/pip" install --quiet .
exec "$VENV/bin/python" examples/configure_vit.py "$@"
