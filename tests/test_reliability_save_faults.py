"""File faults on save: whatever stands in the way of a configuration file,
the save fails with an error that names the problem, and every file keeps
its old content (or, when it was written before the fault, all of it and the
merged values)."""

import errno
import json
import os
import stat

import pytest

RUN_OLD = '{"keep": "run", "module_settings": {".fc": {"x": 1}}}'
CONFIG_OLD = '{"keep": "config"}'
EDITS = {".fc": {"max_dendrites": 7}}


# How each fault is laid out. `prepare(directory, name)` puts the fault where
# the destination `name` would be written and returns the destination path;
# the old content it leaves there must survive the save.


def _file(text, mode=0o666):
    def prepare(directory, name):
        path = directory / name
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
        path.chmod(mode)
        return path

    return prepare


def _read_only_directory(directory, name):
    inner = directory / "locked"
    inner.mkdir()
    path = inner / name
    path.write_text(RUN_OLD)
    path.chmod(0o666)
    inner.chmod(0o555)
    return path


def _directory(directory, name):
    path = directory / name
    path.mkdir()
    (path / "inside.txt").write_text("kept")
    path.chmod(0o777)
    return path


def _parent_is_a_file(directory, name):
    blocker = directory / "blocker"
    blocker.write_text("kept")
    blocker.chmod(0o666)
    return blocker / name


def _missing_parents(directory, name):
    return directory / "new" / "a" / name


# fault: (prepare, error of the per-module merge, error of the object's
# outputs). A prepare that is a text names a node that is no file, made by
# the `special_node` fixture: a named pipe makes a save that opens it wait
# for ever, a device (one like the null device) would be replaced.
FAULTS = {
    "read-only directory": (_read_only_directory, "PermissionError", "PermissionError"),
    "read-only file": (_file(RUN_OLD, 0o444), "PermissionError", "PermissionError"),
    "directory as destination": (_directory, "IsADirectoryError", "IsADirectoryError"),
    "invalid JSON": (_file('{"keep": "run", '), "ValueError", "ValueError"),
    "undecodable bytes": (_file(b'{"k": "\xff\xfe"}'), "ValueError", "ValueError"),
    "JSON array": (_file("[1, 2]"), "AttributeError", "ValueError"),
    "JSON number": (_file("7"), "AttributeError", "ValueError"),
    "parent is a file": (_parent_is_a_file, "NotADirectoryError", "NotADirectoryError"),
    "missing parent directories": (_missing_parents, None, None),
    "named pipe": ("named pipe", "OSError", "OSError"),
    "character device": ("character device", "OSError", "OSError"),
}


# The faults that leave a file that cannot be read as a configuration.
UNREADABLE = {
    "directory as destination", "invalid JSON", "undecodable bytes", "JSON array", "JSON number",
    "parent is a file", "named pipe", "character device",
}


def _merge_module_settings(cfg):
    return lambda: cfg.persist_module_settings_updates(EDITS, overwrite_config_file=True)


def _persist_outputs(GNR):
    return lambda: GNR.nvc.persist_config_outputs(overwrite_config_file=True)


def snapshot(directory):
    """Every file under `directory` with its permission bits and bytes,
    every directory with its permission bits."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs:
            path = os.path.join(root, name)
            found[os.path.relpath(path, directory)] = (stat.S_IMODE(os.stat(path).st_mode), None)
        for name in files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as handle:
                    content = handle.read()
            else:  # a node that is no file: never opened, known by its kind
                content = ("node", stat.S_IFMT(status.st_mode), status.st_rdev)
            found[os.path.relpath(path, directory)] = (stat.S_IMODE(status.st_mode), content)
    return found


def assert_nothing_lost(before, after, written=()):
    """Every file and directory of `before` is still there with its
    permissions: unchanged, or, for the paths in `written`, a JSON object
    holding every old top-level key with its value and every old module
    setting that this save did not edit. Nothing else is new (no temporary
    file is left behind)."""
    for path, (mode, content) in before.items():
        assert path in after, f"{path} disappeared"
        assert after[path][0] == mode, f"the permissions of {path} changed"
        if path not in written:
            assert after[path][1] == content, f"{path} changed"
            continue
        old, new = json.loads(content), json.loads(after[path][1])
        for key, value in old.items():
            if key != "module_settings":
                assert new[key] == value, f"{path} lost {key!r}"
        for scope, values in old.get("module_settings", {}).items():
            for name, value in values.items():
                if name not in EDITS.get(scope, {}):
                    assert new["module_settings"][scope][name] == value, f"{path} lost {scope} {name}"
    extra = set(after) - set(before) - set(written)
    assert not extra, f"left behind: {sorted(extra)}"

def _destinations(nvc, open_dir, prepare, position, special_node):
    """A run config and a config file in directories every user may write,
    the one at `position` prepared with the fault; returns both paths and the faulty one."""
    run_dir, config_dir = open_dir / "run", open_dir / "config"
    for directory in (run_dir, config_dir):
        directory.mkdir()
        directory.chmod(0o777)
    if isinstance(prepare, str):
        kind = prepare
        prepare = lambda directory, name: special_node(directory / name, kind)
    if position == "run config":
        run_path = prepare(run_dir, "run.json")
        config_path = _file(CONFIG_OLD)(config_dir, "config.json")
    else:
        run_path = _file(RUN_OLD)(run_dir, "run.json")
        config_path = prepare(config_dir, "config.json")
    nvc.set_run_config_path(str(run_path))
    nvc.set_config_file(str(config_path))
    return run_path, config_path, (run_path if position == "run config" else config_path)



@pytest.mark.parametrize("position", ["run config", "config file"])
@pytest.mark.parametrize("writer", ["module settings", "configuration outputs"])
@pytest.mark.parametrize("fault", list(FAULTS))
def test_file_fault_on_save(cfg, GNR, fresh_nvc, open_dir, unprivileged, special_node, fault, writer, position):
    prepare, merge_error, outputs_error = FAULTS[fault]
    expected = merge_error if writer == "module settings" else outputs_error
    run_path, config_path, faulty = _destinations(fresh_nvc, open_dir, prepare, position, special_node)
    action = _merge_module_settings(cfg) if writer == "module settings" else _persist_outputs(GNR)
    before = snapshot(open_dir)

    outcome = unprivileged(action)

    after = snapshot(open_dir)
    relative = lambda path: os.path.relpath(path, open_dir)
    if expected is None:
        assert outcome == ["ok", None]
        document = json.loads(after[relative(faulty)][1])
        if writer == "module settings":
            assert document["module_settings"][".fc"] == EDITS[".fc"]
        else:
            assert document["max_dendrites"] == fresh_nvc.get_max_dendrites()
        written = {relative(run_path), relative(config_path)} | {
            relative(faulty.parents[i]) for i in range(2)
        }
        assert_nothing_lost(before, after, written)
        return
    assert outcome[0] == "error", f"{fault} at the {position} was reported as success"
    _, kind, message = outcome
    assert kind == expected, message
    # The message names the file or the directory in the way.
    assert str(faulty) in message or str(faulty.parent) in message, message
    # A destination ahead of the fault was written whole; the faulty one and
    # every one after it were not touched.
    written = {relative(run_path)} if position == "config file" else set()
    assert_nothing_lost(before, after, written)


@pytest.mark.parametrize("writer", ["module settings", "configuration outputs"])
def test_value_json_cannot_represent_writes_nothing(cfg, GNR, fresh_nvc, open_dir, writer):
    run_path = _file(RUN_OLD)(open_dir, "run.json")
    config_path = open_dir / "fresh" / "config.json"
    fresh_nvc.set_run_config_path(str(run_path))
    fresh_nvc.set_config_file(str(config_path))
    before = snapshot(open_dir)
    with pytest.raises(TypeError, match="not JSON serializable"):
        if writer == "module settings":
            cfg.persist_module_settings_updates({".fc": {"dims": {1, 2}}}, overwrite_config_file=True)
        else:
            fresh_nvc.set_input_dimensions({1, 2})
            fresh_nvc.persist_config_outputs(overwrite_config_file=True)
    assert snapshot(open_dir) == before
    assert not config_path.parent.exists()


# Through a whole configuration run ------------------------------------------------

ENTER_ALT, LEAVE_ALT = "\x1b[?1049h", "\x1b[?1049l"
# Ramulate the first module by id and give it its own max_dendrites (57),
# then open the save overlay.
EDIT_AN_OVERRIDE = ["p", "\r", "\r", "7", "\r", "\x1b", "s"]
CHOICES = {
    # choice: (keys after the save overlay opened, position of the fault, confirmed after a fault)
    "start anyway": (["j", "\r"], "run config", False),
    "save as default": (["j", "\r"], "config file", True),
}


@pytest.mark.parametrize("choice", list(CHOICES))
@pytest.mark.parametrize("fault", list(FAULTS))
def test_file_fault_in_the_save_step(
    cfg, GNR, fresh_nvc, keys, lines, vit, open_dir, unprivileged, special_node, fault, choice
):
    prepare, _, expected = FAULTS[fault]
    choose, position, confirmed_after_fault = CHOICES[choice]
    run_path, config_path, faulty = _destinations(fresh_nvc, open_dir, prepare, position, special_node)
    if choice == "save as default":
        # Every module with parameters gets a mode, so the save as default is offered.
        fresh_nvc.set_module_names_to_ramulate(["Conv2d", "Linear", "LayerNorm"])
    fresh_nvc.__dict__["_auto_persist_config"] = "before the run"
    keys.feed(*EDIT_AN_OVERRIDE, *choose)

    def run():
        try:
            cfg.set_ramulation_targets(vit)
            ended = ["return"]
        except SystemExit as stop:
            ended = ["exit", stop.code]
        except Exception as error:
            ended = ["error", type(error).__name__, str(error)]
        output = cfg.sys.stdout.getvalue()
        return {
            "ended": ended,
            "auto_persist": fresh_nvc.__dict__.get("_auto_persist_config"),
            "confirmed": fresh_nvc.get_configuration_confirmed(),
            "enters": output.count(ENTER_ALT),
            "leaves": output.count(LEAVE_ALT),
            "last_leave_after_last_enter": output.rfind(LEAVE_ALT) > output.rfind(ENTER_ALT),
        }

    before = snapshot(open_dir)
    outcome = unprivileged(run)
    assert outcome[0] == "ok", outcome
    result = outcome[1]
    after = snapshot(open_dir)
    relative = lambda path: os.path.relpath(path, open_dir)

    # The terminal and the flag come back on every way out.
    assert result["auto_persist"] == "before the run"
    assert result["enters"] == result["leaves"] >= 1 and result["last_leave_after_last_enter"]
    if expected is None:
        assert result["ended"] == ["return"] and result["confirmed"] is True
        document = json.loads(after[relative(faulty)][1])
        assert document["module_settings"][".patch_embed"] == {"max_dendrites": 57}
        written = {relative(run_path), relative(config_path)} | {relative(faulty.parents[i]) for i in range(2)}
        assert_nothing_lost(before, after, written)
        return
    assert result["ended"][:2] == ["error", expected], result["ended"]
    message = result["ended"][2]
    assert str(faulty) in message or str(faulty.parent) in message, message
    # A file that cannot be read is refused as the run starts, before any
    # choice is made; any other fault fails the save.
    assert result["confirmed"] is (confirmed_after_fault and fault not in UNREADABLE)
    assert_nothing_lost(before, after)
    if fault in UNREADABLE:
        assert "nothing was saved" not in message and result["enters"] == 1, message
    elif choice == "save as default":
        # The save is one unit: the file written before the fault is put
        # back, and an error of a save of two files says so.
        assert "nothing was saved: " in message, message


def test_setting_json_cannot_represent_fails_the_save_and_keeps_the_files(cfg, fresh_nvc, keys, vit, tmp_path):
    run_path = _file(RUN_OLD)(tmp_path, "run.json")
    fresh_nvc.set_run_config_path(str(run_path))
    fresh_nvc.set_input_dimensions({-1, 0})  # a set: no JSON form
    fresh_nvc.__dict__["_auto_persist_config"] = False
    keys.feed(*EDIT_AN_OVERRIDE, "j", "\r")
    before = snapshot(tmp_path)
    with pytest.raises(TypeError, match="not JSON serializable"):
        cfg.set_ramulation_targets(vit)
    assert snapshot(tmp_path) == before
    assert fresh_nvc.__dict__["_auto_persist_config"] is False
    assert fresh_nvc.get_configuration_confirmed() is False
    output = cfg.sys.stdout.getvalue()
    assert output.count(ENTER_ALT) == output.count(LEAVE_ALT) and output.endswith("\x1b[?25h" + LEAVE_ALT)


# A save written in four steps, each of which may fail ------------------------------


class FailingRenames:
    """Stands in for the file layer's `os`, counting the renames that move a
    new file into place; the renames named in `failing` (1 for the first)
    fail instead, as a full disk or a lost mount would, after calling
    `meanwhile(n)` when given (what another program does then). The calls
    named in `stuck` fail as in a folder that lets nothing be removed."""

    def __init__(self, failing, meanwhile=None, stuck=()):
        self.failing = set(failing)
        self.meanwhile = meanwhile
        self.stuck = stuck
        self.count = 0

    def replace(self, source, target):
        self.count += 1
        if self.count in self.failing:
            if self.meanwhile is not None:
                self.meanwhile(self.count)
            raise OSError(f"rename {self.count} failed")
        os.replace(source, target)

    def __getattr__(self, name):
        if name in self.stuck:

            def refused(path):
                raise PermissionError(errno.EPERM, os.strerror(errno.EPERM), path)

            return refused
        return getattr(os, name)


class FailingOpens:
    """The file layer's `os`, whose opens fail with EIO from the first that
    creates a file on, as a disk that stops answering."""

    def __init__(self):
        self.failing = False

    def open(self, path, flags, *rest):
        self.failing = self.failing or bool(flags & os.O_CREAT)
        if self.failing:
            raise OSError(errno.EIO, os.strerror(errno.EIO), path)
        return os.open(path, flags, *rest)

    def __getattr__(self, name):
        return getattr(os, name)


class LookUpRefusedOnce:
    """The file layer's `os`: the first look-up of `path` once the save has
    written both files once (two renames) fails with EACCES, as it does in
    a folder whose permissions change meanwhile."""

    def __init__(self, path):
        self.refused_path = str(path)
        self.renames = 0
        self.refused = False

    def replace(self, source, target):
        os.replace(source, target)
        self.renames += 1

    def stat(self, path, *rest):
        if self.renames >= 2 and path == self.refused_path and not self.refused:
            self.refused = True
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return os.stat(path, *rest)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.fixture
def four_writes(cfg, fresh_nvc, keys, vit, tmp_path, file_layer, monkeypatch):
    """A save as default that writes four times: the object's outputs to an
    existing run config and to a config file in a folder that does not exist
    yet, then an override merged into both. `save(standing)` runs it with
    `standing` in the place of the file layer's `os` and returns the error's
    text, which the save marks as its own."""
    run_path = _file(RUN_OLD, 0o640)(tmp_path, "run.json")
    config_path = tmp_path / "new" / "config.json"
    fresh_nvc.set_run_config_path(str(run_path))
    fresh_nvc.set_config_file(str(config_path))
    fresh_nvc.set_module_names_to_ramulate(["Conv2d", "Linear", "LayerNorm"])

    def save(standing):
        monkeypatch.setattr(file_layer, "os", standing)
        keys.feed(*EDIT_AN_OVERRIDE, "j", "\r")
        with pytest.raises(OSError) as caught:
            cfg.set_ramulation_targets(vit)
        assert caught.value.configuration_not_saved is True
        return str(caught.value)

    return run_path, config_path, save


@pytest.mark.parametrize("failing", [1, 2, 3, 4])
def test_a_save_that_fails_at_any_write_leaves_every_file_as_it_was(four_writes, tmp_path, failing):
    run_path, config_path, save = four_writes
    before = snapshot(tmp_path)
    message = save(FailingRenames([failing]))
    assert message.startswith(f"rename {failing} failed; nothing was saved: "), message
    assert f"{str(run_path)!r} and {str(config_path)!r} are as they were" in message
    # The run config has its bytes and mode back; the config file and the
    # folder made for it are gone; nothing is left beside them.
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("failing", [[4, 5], range(2, 100)], ids=["the fourth and the put back", "from the second on"])
def test_a_file_that_cannot_be_put_back_is_named_with_what_it_holds(four_writes, tmp_path, failing):
    run_path, config_path, save = four_writes
    # A write of the save fails, and so does the rename that would put the
    # run config back.
    first, again = failing[0], failing[1]
    message = save(FailingRenames(failing))
    assert message == (
        f"rename {first} failed; the save could not be undone: {str(run_path)!r} holds what this save wrote to "
        f"it before the failure (putting it back failed: rename {again} failed); {str(config_path)!r} is as it was"
    )
    document = json.loads(run_path.read_text())
    assert document["configuration_confirmed"] is True
    # Written before the override was merged, or after.
    assert (".patch_embed" in document["module_settings"]) is (first == 4)
    assert not config_path.parent.exists()
    assert sorted(os.listdir(tmp_path)) == ["run.json"]


def test_outputs_a_host_writes_on_its_own_are_put_back_with_the_rest(four_writes, fresh_nvc, tmp_path):
    """A host's persist_config_outputs that writes its files itself, not
    through the package's file layer: its writes are the save's as well."""
    run_path, config_path, save = four_writes
    before = snapshot(tmp_path)

    def persist_config_outputs(overwrite_config_file=False):
        # The save has made the folders its files lack.
        config_path.parent.mkdir(exist_ok=True)
        for path in (run_path, config_path):
            path.write_text(json.dumps({"written by": "the host"}))

    fresh_nvc.persist_config_outputs = persist_config_outputs
    message = save(FailingRenames([1]))
    assert message == (
        f"rename 1 failed; nothing was saved: {str(run_path)!r} and {str(config_path)!r} are as they were"
    )
    assert snapshot(tmp_path) == before


def test_a_file_another_program_changed_meanwhile_is_left_as_it_is(four_writes, tmp_path):
    run_path, config_path, save = four_writes
    theirs = '{"written by": "another program"}'
    message = save(FailingRenames([4], meanwhile=lambda n: run_path.write_text(theirs)))
    assert message == (
        f"rename 4 failed; nothing was saved: {str(run_path)!r} was changed by another program, and was left as "
        f"it is; {str(config_path)!r} is as it was"
    )
    assert run_path.read_text() == theirs
    assert sorted(os.listdir(tmp_path)) == ["run.json"]


def test_what_the_undo_says_is_what_it_reads_back(four_writes, tmp_path):
    """The save's first write cannot make its new file, and the run config
    cannot be read back after it."""
    run_path, config_path, save = four_writes
    before = snapshot(tmp_path)
    message = save(FailingOpens())
    run = repr(str(run_path))
    assert message == (
        f"[Errno 5] Input/output error: {run}; nothing was saved: {run} could not be read back "
        f"([Errno 5] Input/output error: {run}); {str(config_path)!r} is as it was"
    )
    assert snapshot(tmp_path) == before


def test_a_look_up_that_fails_during_the_save_fails_it_and_loses_nothing(four_writes, tmp_path):
    """The overrides' merge cannot look at the run config: it is not taken
    for a missing file, which the merge would replace with the overrides
    alone."""
    run_path, config_path, save = four_writes
    before = snapshot(tmp_path)
    message = save(LookUpRefusedOnce(run_path))
    assert message == (
        f"[Errno 13] Permission denied: {str(run_path)!r}; nothing was saved: {str(run_path)!r} and "
        f"{str(config_path)!r} are as they were"
    )
    assert snapshot(tmp_path) == before


def test_a_new_file_beside_that_cannot_be_removed_is_named(four_writes, tmp_path):
    run_path, config_path, save = four_writes
    message = save(FailingRenames([1], stuck=("unlink",)))
    temporary = tmp_path / f".run.json.{os.getpid()}.0.tmp"
    assert message == (
        f"rename 1 failed; nothing was saved: {str(run_path)!r} and {str(config_path)!r} are as they were; "
        f"{str(temporary)!r} was left behind (it could not be removed: Operation not permitted)"
    )
    assert sorted(os.listdir(tmp_path)) == sorted(["run.json", temporary.name])


def test_folders_a_save_made_that_cannot_be_removed_are_named(
    cfg, fresh_nvc, keys, vit, tmp_path, file_layer, monkeypatch
):
    """A save as default into folders that do not exist yet fails at its
    last write; the folders it made cannot be removed again."""
    monkeypatch.chdir(tmp_path)
    fresh_nvc.set_run_config_path("a/rc.json")
    fresh_nvc.set_config_file("b/c/cf.json")
    fresh_nvc.set_module_names_to_ramulate(["Conv2d", "Linear", "LayerNorm"])
    monkeypatch.setattr(file_layer, "os", FailingRenames([4], stuck=("rmdir",)))
    keys.feed(*EDIT_AN_OVERRIDE, "j", "\r")
    with pytest.raises(OSError) as caught:
        cfg.set_ramulation_targets(vit)
    stuck = "was left behind (it could not be removed: Operation not permitted)"
    assert str(caught.value) == (
        "rename 4 failed; nothing was saved: 'a/rc.json' and 'b/c/cf.json' are as they were; "
        f"'a' {stuck}; 'b/c' {stuck}; 'b' {stuck}"
    )
    assert sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")) == ["a", "b", "b/c"]
