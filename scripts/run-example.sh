#!/usr/bin/env bash
# Create the environment if needed, install torch (CPU), numpy and the package
# when the environment is new or the package's sources changed since the last
# install, and start the example configuration run in this terminal. Extra
# arguments go to the example (see: examples/configure_vit.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
ensure_venv
installed_current || install_package .
exec "$VENV/bin/python" examples/configure_vit.py "$@"
