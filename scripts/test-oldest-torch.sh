#!/usr/bin/env bash
# Run the whole test suite against the oldest torch release the package
# declares (the floor of its torch requirement in pyproject.toml), or against
# the release given as the first argument, in an environment of its own,
# .venv-torch-<release>. Run by hand, not in CI: from PyPI on x86_64 Linux
# that torch is a CUDA build, several gigabytes with its NVIDIA libraries.
# The package is installed after torch, with its test extras, as a user would
# install it beside a torch of their own; the run fails when that install
# replaced the torch. Further arguments go to pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

floor=$(sed -n 's/.*"torch>=\([0-9.]*\)".*/\1/p' pyproject.toml)
if [ -z "$floor" ]; then
    printf 'pyproject.toml declares no torch floor ("torch>=...").\n' >&2
    exit 1
fi
release=$floor
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    release=$1
    shift
fi

export VENV=${VENV:-.venv-torch-$release}
source scripts/env.sh
# torch releases before 2.3 were built against NumPy 1 and do not load
# beside NumPy 2.
numpy=numpy
case $release in
2.[012] | 2.[012].*) numpy="numpy<2" ;;
esac
REQUIREMENTS=("torch==$release" "$numpy" "wcwidth>=0.9")

lock_installs
prepare_venv
install_package "Tests run against torch $release" ".[test]"
unlock_installs
found=$("$PY" -c 'import torch; print(torch.__version__.split("+")[0])')
if [ "$found" != "$release" ]; then
    say "Installing the package replaced torch $release by torch $found."
    exit 1
fi
say "Running the tests against torch $release (python: $("$PY" -c 'import sys; print(sys.version.split()[0])'))."
"$PY" -m pytest "$@"
