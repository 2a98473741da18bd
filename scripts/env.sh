# Sourced by run-example.sh and test.sh from the repository root: the
# environment folder, what goes into it, and the stamp of the last install.
# pip's own environment variables (PIP_INDEX_URL, PIP_EXTRA_INDEX_URL, ...)
# reach every install made here.
VENV=${VENV:-.venv}
SHOWN=$VENV
case $VENV in
/*) ;;
*) VENV=$PWD/$VENV ;;
esac
PY="$VENV/bin/python"
REQUIREMENTS=(torch==2.13.0 numpy "wcwidth>=0.9")
STAMP="$VENV/.ramulatedai-installed"
WHEELHOUSE="$VENV/wheel"

say() { printf '%s\n' "$*" >&2; }
joined() {
    local IFS=,
    local text="$*"
    printf '%s' "${text//,/, }"
}

# Make $VENV anew (cleared, when it is one already) and forget the last install.
make_venv() {
    rm -f "$STAMP"
    if ! command -v python3 >/dev/null; then
        say "python3 was not found: install Python 3 with its venv module and headers (Debian/Ubuntu: python3 python3-venv python3-dev)."
        return 1
    fi
    if [ -f "$VENV/pyvenv.cfg" ]; then
        python3 -m venv --clear "$VENV"
    else
        python3 -m venv "$VENV"
    fi
}

# Make $VENV an environment whose python runs; a broken one is made anew.
ensure_venv() {
    "$PY" -c '' 2>/dev/null && return
    if [ -e "$VENV" ]; then
        say "The environment $SHOWN has no python that runs: making it anew."
    else
        say "Creating the environment $SHOWN."
    fi
    make_venv
}

pip_runs() { "$PY" -m pip --version >/dev/null 2>&1; }

# Get pip into $VENV: through ensurepip, else by making the environment anew.
ensure_pip() {
    pip_runs && return
    say "pip does not run in $SHOWN: adding it with ensurepip."
    "$PY" -m ensurepip --default-pip >/dev/null 2>&1 && pip_runs && return
    say "ensurepip could not add pip to $SHOWN: making the environment anew."
    make_venv || return
    pip_runs && return
    say "The environment $SHOWN still has no pip: install Python's venv module (Debian/Ubuntu: python3-venv), then run again."
    return 1
}

# What an install into $VENV depends on: the interpreter behind $PY (its
# version line) and the content of the package's sources and of the
# requirements.
install_stamp() {
    "$PY" -c 'import sys; print("python", sys.version.replace("\n", " "))'
    {
        printf '%s\n' "${REQUIREMENTS[@]}"
        find src CMakeLists.txt pyproject.toml -name __pycache__ -prune -o -type f -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}

# The requirements and modules that cannot be found in $VENV, by name, one a
# line. find_spec locates a module without running it (torch is not
# imported); finding a submodule imports the package ramulatedai itself,
# whose __init__ imports nothing. A folder that has lost its __init__.py is
# found as a namespace package, a spec without an origin: it counts as
# missing.
missing_modules() {
    "$PY" -I -c '
import importlib.machinery, importlib.util

def found(name, extension):
    try:
        spec = importlib.util.find_spec(name)
    except Exception:
        return False
    if spec is None or spec.origin is None:
        return False
    return not extension or isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)

for name, extension in [
    ("torch", False),
    ("numpy", False),
    ("wcwidth", False),
    ("ramulatedai.configure_ramulatedai", True),
    ("ramulatedai.clean_ramulatedai", True),
    ("ramulatedai._files", True),
]:
    if not found(name, extension):
        print(name)
'
}

# Install anew each requirement whose module cannot be found in $VENV (pip's
# record of it may outlive its files), then what the requirements need.
install_lost_requirements() {
    local missing requirement name lost=() names=() took=" (less than a minute)"
    missing=$(missing_modules) || return
    for requirement in "${REQUIREMENTS[@]}"; do
        name=${requirement%%[=<>!~]*}
        if grep -qx -e "$name" <<<"$missing"; then
            lost+=("$requirement")
            names+=("$name")
        fi
    done
    [ ${#lost[@]} -gt 0 ] || return 0
    case " ${names[*]} " in
    *" torch "*) took=": from about a minute to 15 or more, most of it torch's download (about 200 MB as its CPU build, several GB as its CUDA build: see the README)" ;;
    esac
    say "$(joined "${names[@]}") cannot be found in $SHOWN: installing $(joined "${lost[@]}")$took."
    "$PY" -m pip install --quiet --force-reinstall --no-deps "${lost[@]}" || return
    "$PY" -m pip install --quiet "${REQUIREMENTS[@]}"
}

# True when the last install into $VENV was made from the current sources with
# the interpreter now behind $PY, and what it installed can still be found
# there. Otherwise REASON says why not (a record without the interpreter's
# line, as older scripts wrote, counts as one of other sources).
REASON=
installed_current() {
    local recorded stamp missing
    if [ ! -f "$STAMP" ]; then
        REASON="No install of ramulatedai is recorded in $SHOWN"
        return 1
    fi
    recorded=$(cat "$STAMP")
    stamp=$(install_stamp)
    if [[ $recorded == "python "* && ${recorded%%$'\n'*} != "${stamp%%$'\n'*}" ]]; then
        REASON="The interpreter behind $SHOWN/bin/python changed since the last install"
        return 1
    fi
    if [ "$recorded" != "$stamp" ]; then
        REASON="The sources changed since the last install"
        return 1
    fi
    missing=$(missing_modules)
    if [ -n "$missing" ]; then
        REASON="$(joined $missing) cannot be found in $SHOWN"
        return 1
    fi
}

# Install the requirements and the package, "." or ".[test]" (with the test
# extras, which serves the example as well), saying why ($1) and what. The
# package goes in as the wheel that `pip wheel .` makes, kept in $WHEELHOUSE:
# the test of the wheel installs that same file elsewhere instead of building
# another. The stamp is taken before the install, so that sources edited
# meanwhile count as changed next time, and written only once the installs
# succeeded.
install_package() {
    local why=$1 target=$2 what="ramulatedai" stamp wheel
    [ "$target" = . ] || what="ramulatedai with its test extras"
    stamp=$(install_stamp) || return
    rm -f "$STAMP"
    say "$why: building $what from the sources and installing it into $SHOWN (about a minute)."
    "$PY" -m pip install --quiet "${REQUIREMENTS[@]}" || return
    rm -rf "$WHEELHOUSE"
    "$PY" -m pip wheel --quiet --no-deps --wheel-dir "$WHEELHOUSE" . || return
    wheel=("$WHEELHOUSE"/ramulatedai-*.whl)
    # pip keeps an install of the same version unless told otherwise.
    "$PY" -m pip install --quiet --force-reinstall --no-deps "${wheel[0]}" || return
    "$PY" -m pip install --quiet "${wheel[0]}${target#.}" || return
    printf '%s\n' "$stamp" >"$STAMP"
}

# One start at a time makes, checks or installs into $VENV: a second start
# (run-example.sh while test.sh installs, say) waits for the first, saying
# so, and then looks again at what the first left. The lock is on the folder
# that holds the environment (flock on the folder itself, which the kernel
# lets go when the holder ends), so no lock file is ever left. Where the
# folder cannot be locked at all (a file system without locks), the start
# goes on without. Every command started while it is held holds it too, so
# it is let go before the tests or the example start.
INSTALL_LOCK=
lock_installs() {
    local folder taken=0
    folder=$(dirname "$VENV")
    mkdir -p "$folder" || return
    exec {INSTALL_LOCK}<"$folder" || return
    take_install_lock -n || taken=$?
    [ "$taken" = "$LOCK_HELD" ] || return 0
    say "Another start is installing into $SHOWN: waiting for it to finish."
    take_install_lock || true
}

unlock_installs() {
    [ -n "$INSTALL_LOCK" ] || return 0
    exec {INSTALL_LOCK}<&-
    INSTALL_LOCK=
}

# flock on $INSTALL_LOCK, waiting for it, or only trying with -n (then
# failing with LOCK_HELD when another start holds it); through python3 where
# flock(1) is missing (the lock stays with the descriptor).
LOCK_HELD=75
take_install_lock() {
    if command -v flock >/dev/null; then
        flock -E "$LOCK_HELD" "$@" "$INSTALL_LOCK"
        return
    fi
    python3 -c '
import fcntl, sys
try:
    fcntl.flock(int(sys.argv[1]), fcntl.LOCK_EX | (fcntl.LOCK_NB if sys.argv[3:] else 0))
except BlockingIOError:
    sys.exit(int(sys.argv[2]))
' "$INSTALL_LOCK" "$LOCK_HELD" "$@" 2>/dev/null
}

# Everything the scripts start from: an environment whose python and pip run,
# and the requirements in it.
prepare_venv() {
    ensure_venv || return
    ensure_pip || return
    install_lost_requirements
}
