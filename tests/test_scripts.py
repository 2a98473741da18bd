"""The scripts' environment checks and where the example runs.

The checks run on a small environment made without pip whose site-packages
links to the one running the tests, so that removing a link stands for a
removed install without building anything."""

import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import sysconfig

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
STAMP_NAME = ".ramulatedai-installed"
# How long a start may take to do what a test waits for: far more than it needs.
DEADLINE = 120


@pytest.fixture
def linked_venv(tmp_path, env_sh, linked_environment):
    """An environment whose site-packages links to every entry of the running
    one (the package's folder is a real one, holding links to its files),
    with the stamp the scripts write after an install from these sources."""
    venv, site = linked_environment(tmp_path / "env", leave_out=lambda name: name == "ramulatedai")
    ours = pathlib.Path(sysconfig.get_path("purelib"))
    (site / "ramulatedai").mkdir()
    for part in (ours / "ramulatedai").iterdir():
        (site / "ramulatedai" / part.name).symlink_to(part)
    made = env_sh('install_stamp > "$STAMP"', venv)
    assert made.returncode == 0, made.stderr
    return venv, site


def remove(*patterns):
    def apply(venv, site):
        for pattern in patterns:
            matches = list(site.glob(pattern))
            assert matches, pattern
            for path in matches:
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                else:
                    path.unlink()

    return apply


def without_init(package):
    """The package's folder as a lost __init__.py leaves it: everything else
    still there (linked), so that it is found as a namespace package."""

    def apply(venv, site):
        folder = site / package
        real = folder.resolve()
        folder.unlink()
        folder.mkdir()
        for entry in real.iterdir():
            if entry.name != "__init__.py":
                (folder / entry.name).symlink_to(entry)

    return apply


def rewrite_stamp(line, text):
    def apply(venv, site):
        stamp = venv / STAMP_NAME
        lines = stamp.read_text().splitlines()
        lines[line] = text
        stamp.write_text("\n".join(lines) + "\n")

    return apply


@pytest.mark.parametrize(
    "change, reason",
    [
        (None, None),
        (lambda venv, site: (venv / STAMP_NAME).unlink(), "No install of ramulatedai is recorded"),
        (rewrite_stamp(0, "python 3.0.0 (elsewhere)"), "The interpreter behind"),
        (rewrite_stamp(1, "0" * 64), "The sources changed"),
        (
            remove("ramulatedai"),
            "ramulatedai.configure_ramulatedai, ramulatedai.clean_ramulatedai, ramulatedai._files cannot be found",
        ),
        (remove("ramulatedai/configure_ramulatedai*"), "ramulatedai.configure_ramulatedai cannot be found"),
        (remove("ramulatedai/clean_ramulatedai*"), "ramulatedai.clean_ramulatedai cannot be found"),
        (remove("ramulatedai/_files*"), "ramulatedai._files cannot be found"),
        (remove("torch"), "torch cannot be found"),
        (remove("numpy"), "numpy cannot be found"),
        (without_init("torch"), "torch cannot be found"),
        (without_init("numpy"), "numpy cannot be found"),
        (remove("wcwidth"), "wcwidth cannot be found"),
        (without_init("wcwidth"), "wcwidth cannot be found"),
    ],
    ids=[
        "intact",
        "no-stamp",
        "other-interpreter",
        "other-sources",
        "package",
        "configure",
        "clean",
        "files",
        "torch",
        "numpy",
        "torch-without-init",
        "numpy-without-init",
        "wcwidth",
        "wcwidth-without-init",
    ],
)
def test_the_stamp_is_trusted_only_while_the_install_is_whole(linked_venv, env_sh, change, reason):
    venv, site = linked_venv
    if change is not None:
        change(venv, site)
    result = env_sh('installed_current; echo "$?:$REASON"', venv)
    assert result.returncode == 0, result.stderr
    status, _, said = result.stdout.strip().partition(":")
    if reason is None:
        assert (status, said) == ("0", "")
    else:
        assert status == "1"
        assert said.startswith(reason), said


def test_the_example_reads_relative_paths_from_the_folder_it_is_started_in(tmp_path, env_sh):
    venv = pathlib.Path(sys.prefix)
    if env_sh("installed_current", venv).returncode != 0:
        pytest.skip("the tests do not run in a current install made by the scripts")
    (tmp_path / "good.json").write_text(
        json.dumps({"configuration_confirmed": True, "module_names_to_ramulate": ["Linear"]})
    )
    result = subprocess.run(
        ["bash", str(REPO / "scripts" / "run-example.sh"), "--config-file", "good.json"],
        cwd=tmp_path,
        env=dict(os.environ, VENV=str(venv)),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    using, _, chosen = result.stdout.partition("\n")
    assert using == "Using the saved configuration in 'good.json'; run again with --reconfigure to configure again."
    chosen = json.loads(chosen)
    assert chosen["module_names_to_ramulate"] == ["Linear"] and chosen["config_file"] == "good.json"


# A stand-in for pip in a linked environment: it says what it is asked to
# build or install (a wheel by its file name) in its log and on the started
# pipe, building makes an empty wheel, and each call lasts until the test
# opens the gate (closes the gate pipe's writing end).
FAKE_PIP = """
import os, sys
if sys.argv[1:] == ["--version"]:
    print("pip (a stand-in)")
    sys.exit(0)
if sys.argv[1] == "wheel":
    folder = sys.argv[sys.argv.index("--wheel-dir") + 1]
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "ramulatedai-0-py3-none-any.whl"), "w").close()
what = os.path.basename(sys.argv[-1])
with open(os.environ["FAKE_PIP_LOG"], "a") as log:
    log.write(f"start {os.environ['START']} {what}\\n")
os.write(int(os.environ["FAKE_PIP_STARTED"]), b"started\\n")
os.read(int(os.environ["FAKE_PIP_GATE"]), 1)
with open(os.environ["FAKE_PIP_LOG"], "a") as log:
    log.write(f"end {os.environ['START']} {what}\\n")
"""

STARTS = {
    # script: (its arguments, the extras it installs the package's wheel with)
    "run-example.sh": (["--help"], ""),
    "test.sh": (["--version"], "[test]"),
}
WHEEL = "ramulatedai-0-py3-none-any.whl"


def pip_calls(name, extras):
    # The requirements, the wheel built from the sources, the wheel put in
    # place of any install of the same version, then with its extras.
    return [f"{when} {name} {what}" for what in ("wcwidth>=0.9", ".", WHEEL, WHEEL + extras)
            for when in ("start", "end")]


@pytest.mark.parametrize("second", list(STARTS))
def test_a_start_waits_for_another_start_s_install_then_looks_again(linked_venv, tmp_path, second):
    venv, site = linked_venv
    (site / "pip").unlink()
    (site / "pip").mkdir()
    (site / "pip" / "__init__.py").write_text("")
    (site / "pip" / "__main__.py").write_text(FAKE_PIP)
    (venv / STAMP_NAME).unlink()  # no install yet: the first start installs
    log = tmp_path / "pip.log"
    started_read, started_write = os.pipe()
    gate_read, gate_write = os.pipe()

    def start(name, script):
        arguments, _ = STARTS[script]
        env = dict(os.environ, VENV=str(venv), FAKE_PIP_LOG=str(log), START=name,
                   FAKE_PIP_STARTED=str(started_write), FAKE_PIP_GATE=str(gate_read))
        return subprocess.Popen(
            ["bash", str(REPO / "scripts" / script), *arguments],
            cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            pass_fds=(started_write, gate_read),
        )

    def logged():
        return log.read_text().splitlines() if log.exists() else []

    def stop(started):
        if started.poll() is None:
            started.kill()
        started.wait()
        started.stderr.close()

    def open_gate():
        nonlocal gate_write
        if gate_write is not None:
            os.close(gate_write)
            gate_write = None

    first = start("first", "run-example.sh")
    try:
        ready, _, _ = select.select([started_read], [], [], DEADLINE)
        assert ready, f"the first install did not start; pip did: {logged()}"
        assert os.read(started_read, 4096) == b"started\n"
        later = start("second", second)
        try:
            said = b""
            waiting = b"Another start is installing into " + str(venv).encode() + b": waiting for it to finish.\n"
            # Until the second start says it waits, or (as it must not) installs too.
            while waiting not in said:
                ready, _, _ = select.select([later.stderr, started_read], [], [], DEADLINE)
                assert ready, f"the second start did not say it waits: {said.decode()!r}"
                assert started_read not in ready, f"the second start installs too: {logged()}"
                chunk = os.read(later.stderr.fileno(), 4096)
                assert chunk, f"the second start ended: {said.decode()}"
                said += chunk
            assert logged() == ["start first wcwidth>=0.9"]
            open_gate()
            assert first.wait(DEADLINE) == 0
            rest = later.stderr.read()
            assert later.wait(DEADLINE) == 0, (said + rest).decode()
        finally:
            open_gate()
            stop(later)
    finally:
        open_gate()
        stop(first)
        for end in (started_read, started_write, gate_read):
            os.close(end)
    expected = pip_calls("first", STARTS["run-example.sh"][1])
    if second != "run-example.sh":  # the first start's install is current for the example only
        expected += pip_calls("second", STARTS[second][1])
    assert logged() == expected
