"""Loading the configuration module on hosts that lack or break its optional imports."""

import json
import subprocess
import sys
import textwrap

import pytest

REPORT = """
import json
try:
    import ramulatedai.configure_ramulatedai as cfg
except BaseException as error:
    chain = []
    while error is not None:
        chain.append(type(error).__name__)
        error = error.__cause__
    print(json.dumps({"loaded": False, "errors": chain,
                      "in_modules": "ramulatedai.configure_ramulatedai" in sys.modules}))
else:
    print(json.dumps({"loaded": True, "termios": cfg.termios is not None, "tty": cfg.tty is not None,
                      "torch": cfg.torch is not None, "names": cfg.CUSTOMIZABLE_SETTING_NAMES}))
"""

# A finder that raises the named error when the named module is imported.
RAISE_ON_IMPORT = """
import sys

class Refuse:
    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error
        return None

sys.modules.pop({name!r}, None)
sys.meta_path.insert(0, Refuse({name!r}, {error}))
"""


def load_in_child(setup):
    code = "import sys\n" + textwrap.dedent(setup) + REPORT
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *_, last = done.stdout.strip().splitlines()
    return json.loads(last), done.stdout


DEFAULT_NAMES = [
    "max_dendrites",
    "candidate_weight_init_multiplier",
    "learn_dendrites_live",
    "input_dimensions",
    "nrv_forward_function",
]


@pytest.mark.parametrize(
    "setup, termios, tty, torch",
    [
        pytest.param("", True, True, True, id="all-present"),
        pytest.param("sys.modules['termios'] = None", False, False, True, id="no-termios"),
        pytest.param(
            "import termios\nsys.modules['tty'] = None", False, False, True, id="termios-without-tty"
        ),
        pytest.param(
            RAISE_ON_IMPORT.format(name="torch", error="OSError('broken native library')"),
            True,
            True,
            False,
            id="torch-oserror",
        ),
    ],
)
def test_optional_imports_fall_back_to_none(setup, termios, tty, torch):
    report, output = load_in_child(setup)
    assert report == {
        "loaded": True,
        "termios": termios,
        "tty": tty,
        "torch": torch,
        "names": DEFAULT_NAMES,
    }
    # Loading writes nothing to the terminal.
    assert output.strip().count("\n") == 0


@pytest.mark.parametrize(
    "setup, error",
    [
        pytest.param(
            RAISE_ON_IMPORT.format(name="tty", error="RuntimeError()"), "RuntimeError", id="tty-error"
        ),
        pytest.param(
            RAISE_ON_IMPORT.format(name="torch", error="KeyboardInterrupt()"),
            "KeyboardInterrupt",
            id="torch-interrupt",
        ),
        pytest.param(
            "from ramulatedai import globals_ramulatedai as G\ndel G.NRVConfig._CUSTOMIZABLE",
            "AttributeError",
            id="no-customizable",
        ),
        pytest.param(
            "from ramulatedai import globals_ramulatedai as G\n"
            "class Keys(dict):\n"
            "    def keys(self):\n"
            "        raise LookupError('no keys')\n"
            "G.NRVConfig._CUSTOMIZABLE = Keys()",
            "LookupError",
            id="keys-raise",
        ),
    ],
)
def test_other_failures_fail_the_load(setup, error):
    report, _ = load_in_child(setup)
    assert report["loaded"] is False and report["in_modules"] is False
    # The importer sees the original error itself, not a wrapper around it.
    assert report["errors"][0] == error


def test_customizable_names_keep_the_mapping_order():
    report, _ = load_in_child(
        "from ramulatedai import globals_ramulatedai as G\n"
        "G.NRVConfig._CUSTOMIZABLE = {'zeta': int, 'alpha': float}"
    )
    assert report["names"] == ["zeta", "alpha"]
    report, _ = load_in_child(
        "from ramulatedai import globals_ramulatedai as G\nG.NRVConfig._CUSTOMIZABLE = {}"
    )
    assert report["names"] == []
