# Sourced by run-example.sh and test.sh from the repository root: the
# environment folder, what goes into it, and the stamp of the last install.
VENV=${VENV:-.venv}
REQUIREMENTS=(torch==2.13.0 numpy)
STAMP="$VENV/.ramulatedai-installed"

# Make $VENV an environment whose python runs; a broken one is made anew.
ensure_venv() {
    "$VENV/bin/python" -c '' 2>/dev/null && return
    if [ -f "$VENV/pyvenv.cfg" ]; then
        python3 -m venv --clear "$VENV"
    else
        python3 -m venv "$VENV"
    fi
}

# Content hash of what the installed package is built from and installed with.
source_stamp() {
    {
        printf '%s\n' "${REQUIREMENTS[@]}"
        find src CMakeLists.txt pyproject.toml -name __pycache__ -prune -o -type f -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}

# True when the last install into $VENV was made from the current sources.
installed_current() {
    [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(source_stamp)" ]
}

# Install the requirements and the package: "." or ".[test]" (with the test
# extras, which serves the example as well). The stamp is taken before the
# install, so that sources edited meanwhile count as changed next time, and
# written only once both installs succeeded.
install_package() {
    local stamp
    stamp=$(source_stamp)
    rm -f "$STAMP"
    "$VENV/bin/pip" install --quiet "${REQUIREMENTS[@]}"
    "$VENV/bin/pip" install --quiet "$1"
    echo "$stamp" > "$STAMP"
}
