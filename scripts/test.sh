#!/usr/bin/env bash
# Create the environment if needed, install torch (CPU), numpy and the package
# with its test extras from the current sources (always), run every test.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
ensure_venv
install_package ".[test]"
"$VENV/bin/python" -m pytest "$@"
