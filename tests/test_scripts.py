"""The scripts' environment checks and where the example runs.

The checks run on a small environment made without pip whose site-packages
links to the one running the tests, so that removing a link stands for a
removed install without building anything."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
STAMP_NAME = ".ramulatedai-installed"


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
