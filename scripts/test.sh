#!/usr/bin/env bash
# Create the environment if needed (or anew when its python no longer runs),
# get pip, torch (the CPU build where pip finds one), numpy and wcwidth into
# it when they are missing, install the package with its test extras from the
# current sources (always), run every test from the repository root. Extra
# arguments go to pytest. While another start installs into the environment,
# this one waits for it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/env.sh
lock_installs
prepare_venv
install_package "Tests run on the current sources" ".[test]"
unlock_installs
"$PY" -m pytest "$@"
