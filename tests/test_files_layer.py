"""The one file layer under every configuration file: what counts as a
missing file, how its errors name files, what a write keeps of the file it
replaces, what it leaves behind, and a file that no rename can replace."""

import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

OLD = {"marker": "kept", "max_dendrites": 3, "module_settings": {".fc": {"a": 1}}}


@pytest.fixture
def rc(fresh_nvc, tmp_path, monkeypatch):
    """rc.json in the working directory, holding OLD; the configuration
    object's run config."""
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "rc.json"
    path.write_text(json.dumps(OLD))
    fresh_nvc.set_run_config_path("rc.json")
    return path


def failing(name, number, *, only=lambda first: True, after=False):
    """A stand-in for os.<name> that fails with `number` where `only` holds
    for its first argument, as the system would: before the call, or
    `after` it."""

    def call(real, *args):
        if not only(args[0]):
            return real(*args)
        if after:
            real(*args)
        names = [arg for arg in args if isinstance(arg, str)]
        raise OSError(number, os.strerror(number), *names[:2])

    return {name: call}


# Missing means "no such file" ------------------------------------------------

ENTRY_POINTS = {
    "load_config_file": lambda cfg, GNR: GNR.nvc.load_config_file("rc.json"),
    "persist_config_outputs": lambda cfg, GNR: GNR.nvc.persist_config_outputs(),
    "persist_module_settings_updates": lambda cfg, GNR: cfg.persist_module_settings_updates({".fc": {"b": 2}}),
    "config_file_refusal": lambda cfg, GNR: GNR.config_file_refusal("rc.json"),
}


@pytest.mark.parametrize("number", [errno.EACCES, errno.EIO, errno.ELOOP], ids=errno.errorcode.get)
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_a_look_up_that_fails_is_an_error_naming_the_file_not_a_missing_file(
    cfg, GNR, rc, layer_os, tmp_path, entry, number
):
    """A file that cannot be looked at is never taken for one that is not
    there: a writer would replace it with its own keys only, a loader
    report nothing to load."""
    before = rc.read_bytes()
    layer_os(**failing("stat", number, only=lambda path: path == "rc.json"))
    said = f"[Errno {number}] {os.strerror(number)}: 'rc.json'"
    if entry == "config_file_refusal":
        assert ENTRY_POINTS[entry](cfg, GNR) == said
    else:
        with pytest.raises(OSError) as caught:
            ENTRY_POINTS[entry](cfg, GNR)
        assert (caught.value.errno, str(caught.value)) == (number, said)
    assert rc.read_bytes() == before and os.listdir(tmp_path) == ["rc.json"]


# Names in error texts -----------------------------------------------------------

# A file name a user cannot see whole: an escape that would recolour the
# terminal, and a byte that is no UTF-8 (a lone surrogate once decoded).
NAMES = {"escape": "cfg\x1b[31m.json", "undecodable byte": os.fsdecode(b"caf\xe9.json")}

ERRORS = {
    "load, not JSON": ("{", lambda cfg, nvc, name: nvc.load_config_file(name)),
    "load, a value refused": ('{"max_dendrites": "9"}', lambda cfg, nvc, name: nvc.load_config_file(name)),
    "outputs, not JSON": ("{", lambda cfg, nvc, name: nvc.persist_config_outputs()),
    "outputs, a value refused": (
        "{}",
        lambda cfg, nvc, name: (nvc.set_learn_dendrites_live(1), nvc.persist_config_outputs()),
    ),
    "merge, not JSON": ("{", lambda cfg, nvc, name: cfg.persist_module_settings_updates({".fc": {"b": 2}})),
    "a named pipe": (None, lambda cfg, nvc, name: nvc.load_config_file(name)),
}


@pytest.mark.parametrize("case", list(ERRORS))
@pytest.mark.parametrize("name", list(NAMES))
def test_an_error_names_a_file_in_its_shown_form(
    cfg, fresh_nvc, tmp_path, monkeypatch, special_node, hang_guard, name, case
):
    content, act = ERRORS[case]
    monkeypatch.chdir(tmp_path)
    name = NAMES[name]
    if content is None:
        special_node(tmp_path / name, "named pipe")
    else:
        (tmp_path / name).write_text(content)
    fresh_nvc.set_run_config_path(name)
    with pytest.raises((ValueError, OSError)) as caught:
        act(cfg, fresh_nvc, name)
    message = str(caught.value)
    assert message.startswith(repr(name)) and message.isprintable(), message


# What a write keeps of the file it replaces -----------------------------------

# (the call that fails, its errno, whether it fails after doing its work)
WRITE_FAULTS = {
    "the permission bits cannot be set": ("fchmod", errno.EPERM, False),
    "the owner cannot be kept for a reason but the user's rights": ("fchown", errno.EIO, False),
    "a write": ("write", errno.EIO, False),
    "a flush to disk": ("fsync", errno.EIO, False),
    "a close": ("close", errno.EIO, True),
    "the rename": ("replace", errno.EBUSY, False),
}


@pytest.mark.parametrize("fault", list(WRITE_FAULTS))
def test_a_write_that_fails_leaves_the_old_file_and_names_it(GNR, rc, layer_os, tmp_path, fault):
    name, number, after = WRITE_FAULTS[fault]
    if name == "fchown":
        if os.geteuid() != 0:
            pytest.skip("a file of another owner needs root to set up")
        os.chown(rc, 65534, 65534)  # so that the writer gives the new file that owner
    rc.chmod(0o640)
    before = (rc.read_bytes(), rc.stat().st_mode, rc.stat().st_uid)
    # Only the new file's descriptor: the read of the old one closes as usual.
    new = set()

    def opened(real, path, flags, *rest):
        fd = real(path, flags, *rest)
        if flags & os.O_CREAT:
            new.add(fd)
        return fd

    only = (lambda fd: fd in new) if name == "close" else (lambda first: True)
    layer_os(open=opened, **failing(name, number, only=only, after=after))
    with pytest.raises(OSError) as caught:
        GNR.nvc.persist_config_outputs()
    assert str(caught.value) == f"[Errno {number}] {os.strerror(number)}: 'rc.json'"
    assert (rc.read_bytes(), rc.stat().st_mode, rc.stat().st_uid) == before
    assert os.listdir(tmp_path) == ["rc.json"]


@pytest.mark.parametrize("number", [errno.EPERM, errno.EINVAL], ids=errno.errorcode.get)
def test_an_owner_the_system_will_not_give_leaves_the_new_file_the_savers_own(GNR, rc, layer_os, number):
    """As any file the process creates: the save goes on, the permission
    bits are kept."""
    if os.geteuid() != 0:
        pytest.skip("a file of another owner needs root to set up")
    os.chown(rc, 65534, 65534)
    rc.chmod(0o640)
    layer_os(**failing("fchown", number))
    GNR.nvc.set_max_dendrites(8)
    GNR.nvc.persist_config_outputs()
    status = rc.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (os.getuid(), os.getgid(), 0o640)
    assert json.loads(rc.read_text())["max_dendrites"] == 8


def test_a_new_file_that_cannot_be_removed_after_a_failed_write_is_named(GNR, rc, layer_os, tmp_path):
    calls = {**failing("replace", errno.EIO), **failing("unlink", errno.EPERM)}
    layer_os(**calls)
    with pytest.raises(OSError) as caught:
        GNR.nvc.persist_config_outputs()
    temporary = f".rc.json.{os.getpid()}.0.tmp"
    assert str(caught.value) == (
        f"[Errno 5] Input/output error: 'rc.json'; {temporary!r} was left behind "
        "(it could not be removed: Operation not permitted)"
    )
    assert caught.value.errno == errno.EIO
    assert sorted(os.listdir(tmp_path)) == sorted([temporary, "rc.json"])
    assert json.loads(rc.read_text()) == OLD


def test_folders_made_for_a_write_that_fails_are_taken_away(GNR, fresh_nvc, tmp_path, monkeypatch, layer_os):
    monkeypatch.chdir(tmp_path)
    fresh_nvc.set_run_config_path(os.path.join("a", "b", "rc.json"))
    layer_os(**failing("fsync", errno.EIO))
    with pytest.raises(OSError, match="Input/output error: 'a/b/rc.json'"):
        fresh_nvc.persist_config_outputs()
    assert os.listdir(tmp_path) == []


# A file that no rename can replace -------------------------------------------------

# Run inside a mount namespace of its own, where rc.json is a file bound
# over another: as a single file mounted into a container is.
BOUND = textwrap.dedent(
    """
    import json, os, sys
    from ramulatedai import _files, globals_ramulatedai as GNR

    said = {"check": GNR.config_file_refusal("rc.json")}
    GNR.nvc.set_run_config_path("rc.json")
    try:
        GNR.nvc.persist_config_outputs()
    except OSError as error:
        said["write"] = [error.errno, str(error)]
    try:
        _files.SaveUnit(["rc.json", "cf.json"])
    except OSError as error:
        said["save"] = [error.errno, str(error)]
    said["files"] = sorted(os.listdir("."))
    print(json.dumps(said))
    """
)
BUSY = "is mounted on its own (a bind mount), so a save cannot put a new file in its place"


def test_a_file_mounted_on_its_own_is_refused_before_anything_is_written(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a mount namespace of its own needs root and unshare")
    for name in ("rc.json", "cf.json", "elsewhere.json"):
        (tmp_path / name).write_text('{"keep": 1}')
    script = 'mount --bind elsewhere.json rc.json && exec "$0" -c "$1"'
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, sys.executable, BOUND],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    if done.returncode != 0 and "mount" in done.stderr and "Traceback" not in done.stderr:
        pytest.skip(f"a bind mount is refused here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    said = json.loads(done.stdout)
    assert said == {
        "check": f"it {BUSY}",
        "write": [errno.EBUSY, f"[Errno 16] 'rc.json' {BUSY}; it was left unchanged"],
        "save": [
            errno.EBUSY,
            f"[Errno 16] 'rc.json' {BUSY}; nothing was saved: 'rc.json' and 'cf.json' are as they were",
        ],
        "files": ["cf.json", "elsewhere.json", "rc.json"],
    }
    for name in ("rc.json", "cf.json", "elsewhere.json"):
        assert (tmp_path / name).read_text() == '{"keep": 1}'
