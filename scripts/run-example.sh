#!/usr/bin/env bash
# Create the environment if needed (or anew when its python no longer runs),
# get pip, torch (the CPU build where pip finds one), numpy and wcwidth into
# it when they are missing, install the package when it is missing or its
# sources or the interpreter changed since the last install (once another
# start that installs meanwhile has finished), and start the
# example configuration run in this terminal. The environment and the install
# belong to the repository; the example runs in the folder this script was
# started from, so the paths it is given (and its default ones) are the
# user's. Extra arguments go to the example (see: examples/configure_vit.py
# --help).
set -euo pipefail
here=$PWD
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source scripts/env.sh
lock_installs
prepare_venv
if ! installed_current; then
    install_package "$REASON" .
fi
unlock_installs
cd "$here"
exec "$PY" "$repo/examples/configure_vit.py" "$@"
