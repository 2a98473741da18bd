"""The package as a wheel: what `pip wheel .` puts into it, that it installs
beside the torch a user already has, without replacing it, and that it runs
where no compiler is found.

The wheel is the one the scripts built for the running environment, when
that install is current; otherwise it is built here once."""

import email.parser
import importlib.machinery
import importlib.metadata
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import urllib.parse
import urllib.request
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
EXTENSIONS = ("configure_ramulatedai", "clean_ramulatedai", "_files")
PYTHON_FILES = ("__init__.py", "globals_ramulatedai.py", "layers.py", "configuration_descriptions.json")
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")


def installed_wheel(env_sh):
    """The wheel the running environment's package was installed from, where
    the scripts made that install from the current sources."""
    if env_sh("installed_current", sys.prefix).returncode != 0:
        return None
    origin = importlib.metadata.distribution("ramulatedai").read_text("direct_url.json")
    url = json.loads(origin or "{}").get("url", "")
    if not url.startswith("file:") or not url.endswith(".whl"):
        return None
    path = pathlib.Path(urllib.request.url2pathname(urllib.parse.urlparse(url).path))
    return path if path.is_file() else None


@pytest.fixture(scope="module")
def wheel(env_sh, tmp_path_factory):
    made = installed_wheel(env_sh)
    if made is not None:
        return made
    folder = tmp_path_factory.mktemp("wheel")
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(folder), str(REPO)],
        capture_output=True, text=True,
    )
    assert built.returncode == 0, built.stderr
    (path,) = folder.glob("ramulatedai-*.whl")
    return path


def requirement_floor(wheel, name):
    """The lowest release of `name` that the wheel's metadata asks for."""
    with zipfile.ZipFile(wheel) as archive:
        (metadata,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        fields = email.parser.Parser().parsestr(archive.read(metadata).decode())
    (requirement,) = [r for r in fields.get_all("Requires-Dist") if re.match(rf"{name}\b", r)]
    return re.fullmatch(rf"{name}\s*>=\s*([\w.]+)", requirement.strip()).group(1)


def test_the_wheel_holds_the_extensions_and_python_files_and_no_cpp_source(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    package = {name.partition("/")[2] for name in names if name.startswith("ramulatedai/")}
    sources = [name for name in names if name.endswith((".cpp", ".cc", ".cxx", ".h", ".hpp", ".hxx"))]
    assert sources == []
    for extension in EXTENSIONS:
        assert [n for n in package if n.startswith(extension + ".")] in (
            [extension + suffix] for suffix in importlib.machinery.EXTENSION_SUFFIXES
        ), extension
    assert set(PYTHON_FILES) <= package
    # Nothing else: no source folder, no build file.
    assert len(package) == len(EXTENSIONS) + len(PYTHON_FILES)


def environment_without_pip_config():
    """The process environment with pip's own settings taken out and its
    configuration files ignored, so that only the command line counts."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("PIP_")}
    env["PIP_CONFIG_FILE"] = os.devnull
    return env


def fake_distribution(site, name, version):
    """The installed record of a distribution, without its files."""
    info = site / f"{name}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    (info / "INSTALLER").write_text("pip\n")
    (info / "RECORD").write_text("")


def later(release):
    major, minor, *_ = release.split(".")
    return f"{major}.{int(minor) + 1}.0"


def earlier(release):
    major, *_ = release.split(".")
    return f"{int(major) - 1}.99.9"


# The torch a user has (relative to the declared floor) -> whether installing
# the package keeps it.
USER_TORCH = {
    "the floor": (lambda floor: floor, True),
    "the floor, a CUDA build": (lambda floor: floor + "+cu117", True),
    "a later release": (later, True),
    "before the floor": (earlier, False),
}


@pytest.mark.parametrize("case", list(USER_TORCH))
def test_installing_beside_a_torch_that_meets_the_floor_installs_no_torch(
        wheel, linked_environment, tmp_path, case):
    release_of, kept = USER_TORCH[case]
    floor = requirement_floor(wheel, "torch")
    # pip itself is linked in; torch and wcwidth are only records, which is all
    # the resolver reads.
    venv, site = linked_environment(tmp_path / "env", leave_out=lambda name: name != "pip")
    fake_distribution(site, "torch", release_of(floor))
    fake_distribution(site, "wcwidth", "0.9.6")
    report = tmp_path / "report.json"
    done = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--dry-run", "--no-index", "--quiet",
         "--report", str(report), str(wheel)],
        env=environment_without_pip_config(), capture_output=True, text=True,
    )
    if kept:
        assert done.returncode == 0, done.stderr
        chosen = [item["metadata"]["name"] for item in json.loads(report.read_text())["install"]]
        assert chosen == ["ramulatedai"]
    else:
        # Nowhere to take a torch from: pip names the release it needs.
        assert done.returncode != 0
        assert f"torch>={floor}" in done.stderr


SMOKE = """
import pathlib, sys
import torch
import ramulatedai
from ramulatedai import _files, clean_ramulatedai, configure_ramulatedai
from ramulatedai.layers import NRVLayer

site = pathlib.Path(sys.argv[1])
for module in (ramulatedai, _files, clean_ramulatedai, configure_ramulatedai):
    assert pathlib.Path(module.__file__).parent == site / "ramulatedai", module.__file__

torch.manual_seed(0)
model = torch.nn.Sequential(NRVLayer(torch.nn.Linear(4, 4), [torch.nn.Linear(4, 4)], view_shape=[1, 4]))
x = torch.randn(2, 4)
with torch.no_grad():
    expected = model(x)
    converted = clean_ramulatedai.refresh_net(model)
    assert type(converted[0]) is clean_ramulatedai.NRVModulePyThread
    assert torch.equal(converted(x), expected)
try:
    configure_ramulatedai.set_ramulation_targets(model)
except RuntimeError as refused:
    assert "no interactive terminal is attached" in str(refused), refused
else:
    raise AssertionError("the configuration ran without a terminal")
print("ran")
"""


def test_the_wheel_installs_and_runs_where_no_compiler_is_found(wheel, linked_environment, tmp_path):
    # Everything of the running environment but the package is there, torch
    # and pip among them; the PATH holds the new environment's own commands
    # only.
    venv, site = linked_environment(tmp_path / "env", leave_out=lambda name: name.startswith("ramulatedai"))
    env = environment_without_pip_config()
    env["PATH"] = str(venv / "bin")
    for variable in ("CC", "CXX", "CPP", "LD"):
        env.pop(variable, None)
    assert [shutil.which(command, path=env["PATH"]) for command in COMPILERS] == [None] * len(COMPILERS)
    python = str(venv / "bin" / "python")
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--quiet", str(wheel)],
        env=env, capture_output=True, text=True,
    )
    assert installed.returncode == 0, installed.stderr
    ran = subprocess.run([python, "-c", textwrap.dedent(SMOKE), str(site)], env=env, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "ran\n"
