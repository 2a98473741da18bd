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


def new_descriptors():
    """A stand-in for os.open that notes the descriptors of the files it
    creates, and the set it notes them in."""
    new = set()

    def opened(real, path, flags, *rest):
        fd = real(path, flags, *rest)
        if flags & os.O_CREAT:
            new.add(fd)
        return fd

    return new, opened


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
    new, opened = new_descriptors()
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


# Every look-up through one status function --------------------------------


@pytest.fixture
def linked_rc(rc, tmp_path):
    """rc.json moved to real/rc.json, with rc.json a symbolic link to it."""
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "rc.json"
    rc.rename(target)
    rc.symlink_to(os.path.join("real", "rc.json"))
    return target


# A fault of one call of the file layer's os, and what the caller then gets:
# (stand-in, what is called, the error's number or the refusal's words).
LAYER_FAULTS = {
    "lstat of a link fails in a save": (
        failing("lstat", errno.EIO, only=lambda path: path == "rc.json"),
        "save",
        errno.EIO,
    ),
    "readlink of a link fails in a save": (failing("readlink", errno.EIO), "save", errno.EIO),
    "lstat of a link fails in the check": (
        failing("lstat", errno.EIO, only=lambda path: path == "rc.json"),
        "check",
        "[Errno 5] Input/output error: 'rc.json'",
    ),
    "access says no and the disk fails": (
        {"access": lambda real, *args: False, **failing("open", errno.EIO, only=lambda path: path == "real/rc.json")},
        "save",
        errno.EIO,
    ),
    "access says no and the file is read-only": (
        {"access": lambda real, *args: False, **failing("open", errno.EACCES, only=lambda path: path == "real/rc.json")},
        "check",
        "it is read-only",
    ),
}


@pytest.mark.parametrize("fault", list(LAYER_FAULTS))
def test_a_failed_look_up_of_a_link_keeps_the_link_and_names_the_file(
    cfg, GNR, linked_rc, layer_os, tmp_path, fault
):
    """os.path.islink and os.access answer False on any error: a save that
    took a link for a plain file would replace it, its target keeping the
    old content, and a disk's EIO would read as "Permission denied"."""
    stand_in, call, expected = LAYER_FAULTS[fault]
    before = linked_rc.read_bytes()
    layer_os(**stand_in)
    if call == "check":
        assert GNR.config_file_refusal("rc.json") == expected
    else:
        with pytest.raises(OSError) as caught:
            GNR.nvc.persist_config_outputs()
        assert caught.value.errno == expected
        assert "rc.json" in str(caught.value) and "\n" not in str(caught.value)
    assert os.path.islink(tmp_path / "rc.json") and linked_rc.read_bytes() == before
    assert sorted(os.listdir(tmp_path / "real")) == ["rc.json"]


def test_a_close_that_fails_in_the_name_check_is_a_refusal_naming_the_file(GNR, tmp_path, layer_os, monkeypatch):
    """The close of the check's own new file fails (a disk's EIO): at the
    file-name prompt an error that names no file was taken for a lost
    terminal, and the run was lost."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.json").write_text("{}")
    made, open_ = new_descriptors()

    def close(real, fd):
        real(fd)
        if fd in made:
            made.discard(fd)  # the number is free for the next open
            raise OSError(errno.EIO, os.strerror(errno.EIO))

    layer_os(open=open_, close=close)
    assert GNR.config_file_refusal("new.json") == "[Errno 5] Input/output error: 'new.json'"
    assert GNR.config_file_refusal("old.json") == (
        "its folder '.' cannot take the new file that would replace it (Input/output error)"
    )
    assert sorted(os.listdir(tmp_path)) == ["old.json"]


# Descriptors -------------------------------------------------------------------


SWAPPED_READERS = {
    "the loader": lambda cfg, GNR: GNR.nvc.load_config_file("rc.json"),
    "the saved settings": lambda cfg, GNR: cfg.load_existing_module_settings(),
    "the merge": lambda cfg, GNR: cfg.persist_module_settings_updates({".fc": {"b": 2}}),
    "the check": lambda cfg, GNR: GNR.config_file_refusal("rc.json"),
}


@pytest.mark.parametrize("reader", list(SWAPPED_READERS))
def test_a_named_pipe_swapped_in_before_the_open_is_refused_not_waited_on(
    cfg, GNR, rc, layer_os, hang_guard, reader
):
    """Between the look-up and the open another program puts a named pipe
    in the file's place: an open that blocks would wait for a writer for
    ever, with the signals held."""

    def swap_then_open(real, path, flags, *rest):
        if path == "rc.json" and not flags & os.O_CREAT:
            os.unlink(path)
            os.mkfifo(path)
        return real(path, flags, *rest)

    layer_os(open=swap_then_open)
    if reader == "the check":
        assert SWAPPED_READERS[reader](cfg, GNR) == "it is a named pipe, not a regular file"
    else:
        with pytest.raises(OSError) as caught:
            SWAPPED_READERS[reader](cfg, GNR)
        assert "'rc.json' is a named pipe, not a regular file; " in str(caught.value)
    assert stat.S_ISFIFO(os.lstat("rc.json").st_mode)


KILLED_CHECK = """
import os, signal, sys
from ramulatedai import _files, globals_ramulatedai as GNR

class KillAfterCreating:
    def __getattr__(self, name):
        if name != "open":
            return getattr(os, name)
        def open_then_die(path, flags, *rest):
            fd = os.open(path, flags, *rest)
            if flags & os.O_CREAT:
                os.kill(os.getpid(), signal.SIGKILL)
            return fd
        return open_then_die

_files.os = KillAfterCreating()
GNR.config_file_refusal(sys.argv[1])
"""


def test_a_name_check_killed_midway_leaves_no_file_of_the_destination_s_name(tmp_path):
    """A kill while the check has made its probe: an empty file under the
    destination's own name would load as an empty configuration."""
    done = subprocess.run(
        [sys.executable, "-c", KILLED_CHECK, os.path.join("fresh", "new.json")], cwd=tmp_path, timeout=120
    )
    assert done.returncode == -9
    assert not (tmp_path / "fresh" / "new.json").exists()
    assert all(name.endswith(".tmp") for name in os.listdir(tmp_path / "fresh"))


@pytest.mark.parametrize("name", ["name.json", "fresh/name.json"])
def test_a_name_longer_than_its_folder_takes_is_refused_without_making_it(GNR, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    long_name = name.replace("name", "n" * 300)
    assert GNR.config_file_refusal(long_name) == f"[Errno 36] File name too long: {long_name!r}"
    assert os.listdir(tmp_path) == []


def test_a_save_flushes_the_folders_it_made_and_the_folder_after_its_rename(
    GNR, fresh_nvc, tmp_path, monkeypatch, layer_os
):
    """A rename, and a folder made, are on disk only once the folder that
    holds them is: a crash after a reported save could lose the file."""
    monkeypatch.chdir(tmp_path)
    fresh_nvc.set_run_config_path(os.path.join("a", "b", "rc.json"))
    trace = []

    def fsync(real, fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            trace.append(("flush folder", os.path.relpath(os.readlink(f"/proc/self/fd/{fd}"), tmp_path)))
        real(fd)

    def replace(real, source, target):
        real(source, target)
        trace.append(("rename", target))

    def mkdir(real, path, *rest):
        real(path, *rest)
        trace.append(("make", path))

    layer_os(fsync=fsync, replace=replace, mkdir=mkdir)
    GNR.nvc.persist_config_outputs()
    assert trace == [
        ("make", "a"),
        ("make", os.path.join("a", "b")),
        ("flush folder", "."),
        ("flush folder", "a"),
        ("rename", os.path.join("a", "b", "rc.json")),
        ("flush folder", os.path.join("a", "b")),
    ]


def test_a_folder_that_cannot_be_flushed_fails_the_save_and_puts_the_file_back(GNR, file_layer, rc, layer_os):
    """The new file is in place, but not on disk: the save is a failure,
    and its unit puts the old content back."""
    before = rc.read_bytes()
    failures = [OSError(errno.EIO, os.strerror(errno.EIO))]

    def fsync(real, fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode) and failures:
            raise failures.pop()
        real(fd)

    layer_os(fsync=fsync)
    unit = file_layer.SaveUnit(["rc.json"])
    with pytest.raises(OSError) as caught:
        GNR.nvc.persist_config_outputs()
    assert str(unit.undo(caught.value)) == "[Errno 5] Input/output error: 'rc.json'"
    assert rc.read_bytes() == before


# One rule for the same file --------------------------------------------------


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder and a working directory of its own beside it."""
    (tmp_path / "home").mkdir()
    (tmp_path / "work").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path / "work")
    return tmp_path / "home"


@pytest.mark.parametrize(
    "a, b, same",
    [
        ("{home}/cf.json", "~/cf.json", False),  # the layer opens ./~/cf.json
        ("{home}/cf.json", "{home}/../home/cf.json", True),
        ("cf.json", "./cf.json", True),
        ("new/cf.json", "./new/../new/cf.json", True),
        ("{home}/link.json", "{home}/cf.json", True),
        ("{home}/hard.json", "{home}/cf.json", False),
    ],
)
def test_the_same_file_is_decided_on_the_paths_the_layer_opens(file_layer, home, a, b, same):
    (home / "cf.json").write_text("{}")
    (home / "link.json").symlink_to("cf.json")
    os.link(home / "cf.json", home / "hard.json")
    assert file_layer.same_file(a.format(home=home), b.format(home=home)) is same


def test_a_run_config_and_a_config_file_under_a_tilde_are_two_files(cfg, GNR, fresh_nvc, home):
    """The run config $HOME/cf.json and the config file '~/cf.json', as a
    shell passes it quoted: "Start anyway" writes the run config, and a
    save as default writes both files the layer opens."""
    fresh_nvc.set_run_config_path(str(home / "cf.json"))
    fresh_nvc.set_config_file("~/cf.json")
    GNR.nvc.persist_config_outputs(overwrite_config_file=True)
    cfg.persist_module_settings_updates({".fc": {"max_dendrites": 2}}, overwrite_config_file=True)
    for path in (home / "cf.json", home.parent / "work" / "~" / "cf.json"):
        assert json.loads(path.read_text())["module_settings"] == {".fc": {"max_dendrites": 2}}
