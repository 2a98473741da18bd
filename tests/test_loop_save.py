"""The save step: the options of the save overlay, the order in which the
configuration is persisted and confirmed, the file-name prompt of a save as
default, and failures along the way."""

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

import pytest
from torch import nn

ESC = "\x1b"
ENTER_ALT = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H"
EXIT_ALT = "\x1b[?25h\x1b[?1049l"
SAVE_TITLE = "Save configuration"
NO_CONFIG = "No config_file is set."
REQUIRED = "A filename is required to save a default configuration."


@pytest.fixture
def mlp():
    return nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))


@pytest.fixture
def calls(GNR):
    """The persisting and confirming calls made on the configuration object,
    in order; both still do their work."""
    nvc = GNR.nvc
    log = []
    persist, confirm = nvc.persist_config_outputs, nvc.set_configuration_confirmed

    def persist_config_outputs(*args, **kwargs):
        log.append(("persist", args, kwargs))
        return persist(*args, **kwargs)

    def set_configuration_confirmed(flag):
        log.append(("confirm", flag))
        return confirm(flag)

    nvc.persist_config_outputs = persist_config_outputs
    nvc.set_configuration_confirmed = set_configuration_confirmed
    return log


PERSIST_RUN = ("persist", (), {"overwrite_config_file": False})
PERSIST_DEFAULT = ("persist", (), {"overwrite_config_file": True})
CONFIRM = ("confirm", True)


@pytest.fixture
def all_set(GNR):
    """Every module with parameters of the small model has a mode."""
    GNR.nvc.set_module_names_to_ramulate(["Linear"])


def words(frame):
    """A frame's text with its rows joined and its blanks run together, so
    that a wrapped line reads as one."""
    return " ".join(frame.split())


def read(path):
    with open(path) as handle:
        return json.load(handle)


def test_with_unset_modules_two_options_and_keep_editing_closes(cfg, GNR, terminal, keys, calls, mlp):
    keys.feed("s", "k", "\r", "s", "j", "j", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    frames = keys.frames
    assert SAVE_TITLE in frames[1] and "Keep editing" in frames[1]
    assert "Start anyway — I know these 2 have no mode" in frames[1]
    assert "just this run" not in frames[1]
    assert SAVE_TITLE not in frames[3]  # Enter on "Keep editing" closed it
    assert frames[5] == frames[6]  # the pointer stops at the second option
    assert calls == [PERSIST_RUN, CONFIRM]
    assert terminal.output().endswith(EXIT_ALT)
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_just_this_run_persists_then_confirms(cfg, GNR, terminal, keys, calls, mlp, all_set, tmp_path):
    run_config = tmp_path / "run" / "config.json"
    GNR.nvc.set_run_config_path(str(run_config))
    keys.feed("s", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    assert "just this run" in keys.frames[1] and "and save it as default" in keys.frames[1]
    assert calls == [PERSIST_RUN, CONFIRM]
    written = read(run_config)
    assert written["module_names_to_ramulate"] == ["Linear"]
    assert written["configuration_confirmed"] is False  # written before the confirmation
    assert "module_settings" not in written  # no overrides were made
    assert GNR.nvc.get_configuration_confirmed() is True


def test_save_pointer_moves_between_three_options_without_wrapping(cfg, terminal, keys, calls, mlp, all_set):
    keys.feed("s", "k", "j", "j", "j", "\x1b[B", "\x1b[A", "x")
    keys.feed("s", "q", "?", "\t", "s", "y", "p", ESC, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(mlp)
    frames = keys.frames
    assert frames[1] == frames[2]  # up on the first option stays
    assert frames[3] != frames[2] and frames[4] != frames[3]
    assert frames[4] == frames[5] == frames[6]  # down on the last stays
    assert frames[7] == frames[3]
    assert SAVE_TITLE not in frames[8]  # "x" closed it
    for frame in frames[9:16]:
        assert SAVE_TITLE in frame and frame == frames[9]
    assert calls == []


def test_save_as_default_with_a_config_file_confirms_first(cfg, GNR, terminal, keys, calls, mlp, all_set, tmp_path):
    config_file = tmp_path / "conf.json"
    GNR.nvc.set_config_file(str(config_file))
    keys.feed("s", "j", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    assert calls == [CONFIRM, PERSIST_DEFAULT]
    assert f"write it to {config_file}, skip this screen next time" in words(keys.frames[1])
    assert NO_CONFIG not in terminal.output()
    assert terminal.output().count(EXIT_ALT) == 1
    assert read(config_file)["configuration_confirmed"] is True


@pytest.mark.parametrize(
    "save_name, run_config, shown_name, suggestion",
    [
        ("", "", "NRV", "NRV/NRV_config.json"),
        ("demo", "", "demo", "demo/demo_config.json"),
        ("demo", "runs/demo/run.json", "demo", os.path.join("runs", "demo", "run.json")),
    ],
)
def test_save_as_default_asks_for_a_file_name_until_one_is_given(
    cfg, GNR, terminal, keys, lines, calls, mlp, all_set, tmp_path, monkeypatch, save_name, run_config, shown_name, suggestion
):
    monkeypatch.chdir(tmp_path)
    GNR.nvc.set_save_name(save_name)
    if run_config:
        GNR.nvc.set_run_config_path(str(tmp_path / run_config))
    keys.feed("s", "j", "\r")
    lines.feed("", "   ", "  chosen/default.json \t")
    assert cfg.set_ramulation_targets(mlp) is None
    assert lines.prompts == ["Config filename/path: "] * 3
    assert GNR.nvc.get_config_file() == "chosen/default.json"
    assert vars(GNR.nvc)["_config_file"] == "chosen/default.json"
    assert calls == [CONFIRM, PERSIST_DEFAULT]
    assert read(tmp_path / "chosen" / "default.json")["configuration_confirmed"] is True
    # the option said what would happen: a name asked for, and which one the
    # prompt suggests
    assert (
        f"and save it as default — asks for a file name to write it to (suggests {suggestion}), "
        "skip this screen next time" in words(keys.frames[1])
    )

    out = terminal.output()
    prompt_road = out[out.index(EXIT_ALT) :]
    assert prompt_road.startswith(
        EXIT_ALT
        + "\x1b[2J\x1b[H"
        + NO_CONFIG
        + "\n"
        + "Enter a local JSON filename/path to create a reusable configuration file.\n"
        + f"You currently have save_name='{shown_name}'. Choose '{suggestion}' to skip this screen next time "
        "without changing your ramulate_model call.\n"
        + REQUIRED
        + "\n"
        + REQUIRED
        + "\n"
        + ENTER_ALT
    )
    assert out.endswith(EXIT_ALT)


def test_overrides_made_in_the_run_are_merged_on_save(cfg, GNR, terminal, keys, mlp, tmp_path):
    run_config = tmp_path / "run.json"
    run_config.write_text(json.dumps({"keep": 1, "module_settings": {"Linear": {"max_dendrites": 2}}}))
    GNR.nvc.set_run_config_path(str(run_config))
    GNR.nvc.set_module_ids_to_ramulate([".0", ".2"])
    # Enter opens the overrides of .0; its third row is a flag that Enter flips.
    keys.feed("\r", "j", "j", "\r", "s", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    written = read(run_config)
    assert written["keep"] == 1
    assert written["module_settings"] == {
        "Linear": {"max_dendrites": 2},
        ".0": {"learn_dendrites_live": True},
    }


@pytest.mark.parametrize(
    "choice, confirmed", [(["\r"], False), (["j", "\r"], True)], ids=["just this run", "save as default"]
)
def test_failing_write_leaves_the_call_after_restoring(cfg, GNR, terminal, keys, mlp, all_set, tmp_path, choice, confirmed):
    GNR.nvc.set_config_file(str(tmp_path / "conf.json"))

    def broken(**kwargs):
        raise OSError("disk full")

    GNR.nvc.persist_config_outputs = broken
    keys.feed("s", *choice)
    with pytest.raises(OSError, match="disk full"):
        cfg.set_ramulation_targets(mlp)
    assert GNR.nvc.get_configuration_confirmed() is confirmed
    assert terminal.output().endswith(EXIT_ALT)
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_end_of_input_at_the_file_name_prompt_is_an_error(cfg, GNR, terminal, keys, lines, mlp, all_set):
    keys.feed("s", "j", "\r")
    lines.feed(EOFError())
    with pytest.raises(EOFError):
        cfg.set_ramulation_targets(mlp)
    # The run ends on the normal screen of the prompt: the error's report
    # starts on the line below it, and the alternate screen is not left twice.
    out = terminal.output()
    assert out.endswith("without changing your ramulate_model call.\n\n")
    assert out.count(EXIT_ALT) == 1
    assert vars(GNR.nvc)["_auto_persist_config"] is True
    assert GNR.nvc.get_configuration_confirmed() is True


def test_ctrl_c_at_the_file_name_prompt_quits(cfg, GNR, terminal, keys, lines, calls, mlp, all_set):
    keys.feed("s", "j", "\r")
    lines.feed("", KeyboardInterrupt())
    with pytest.raises(SystemExit) as caught:
        cfg.set_ramulation_targets(mlp)
    assert caught.value.code == 0
    out = terminal.output()
    assert out.endswith(REQUIRED + "\n\n" + "Configuration cancelled — training did not start.\n"
                        "Re-run to configure again, or set configuration_confirmed=True "
                        "(GNR.nvc.set_configuration_confirmed(True)) to skip this screen.\n")
    assert out.count(EXIT_ALT) == 1
    # Confirmed before the prompt; the cancel gives the flag back.
    assert calls == [CONFIRM, ("confirm", False)]
    assert GNR.nvc.get_configuration_confirmed() is False


def test_a_name_with_control_characters_is_refused_and_asked_again(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    refused = ["ab\x1b[D\x1b[DX.json", "name\x7f.json", "a\tb.json", "c\x9bd.json"]
    keys.feed("s", "j", "\r")
    lines.feed(*refused, " résumé.json ")
    assert cfg.set_ramulation_targets(mlp) is None
    assert lines.prompts == ["Config filename/path: "] * 5
    out = terminal.output()
    for name in refused:
        assert f"A config file name cannot hold control characters: {name!r} was not used.\n" in out
    assert GNR.nvc.get_config_file() == "résumé.json"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["résumé.json"]


LONG = "n" * 300 + ".json"
# (answer at the prompt, the reason the refusal gives); the `unusable`
# fixture lays out what the answers name.
FOLDER = "it is a folder, not a file"
UNUSABLE = [
    ("folder", FOLDER),
    ("folder/", FOLDER),
    ("link-to-folder", FOLDER),
    ("new-folder/", FOLDER),
    ("new-folder/.", FOLDER),
    ("new-folder/deeper/", FOLDER),
    ("notes.txt", "it does not hold valid JSON (Expecting value: line 1 column 1 (char 0))"),
    ("list.json", "it does not hold a JSON object"),
    ("nan.json", "it does not hold valid JSON (NaN is not a number JSON allows)"),
    ("deep.json", "it is nested too deeply to be read (arrays and objects more than 500 levels deep)"),
    ("pipe", "it is a named pipe, not a regular file"),
    ("link-to-pipe", "it is a named pipe, not a regular file"),
    ("null", "it is a character device, not a regular file"),
    ("notes.txt/x.json", "[Errno 20] Not a directory: 'notes.txt/x.json'"),
    ("notes.txt/a/b.json", "[Errno 20] Not a directory: 'notes.txt/a/b.json'"),
    (LONG, f"[Errno 36] File name too long: '{LONG}'"),
    ("fresh/deeper/" + LONG, f"[Errno 36] File name too long: 'fresh/deeper/{LONG}'"),
]
# Names that the writers save, though folders of them do not exist yet.
USABLE = ["new/default.json", "fresh/./x.json", "fresh/../x.json", "fresh/a/../b/./c.json"]


def snapshot(root):
    """Every node under `root`: its mode, its device number and, for a
    file, its bytes."""
    found = {}
    for path in root.rglob("*"):
        status = path.lstat()
        content = path.read_bytes() if path.is_file() and not path.is_symlink() else None
        found[str(path.relative_to(root))] = (status.st_mode, status.st_rdev, content)
    return found


@pytest.fixture
def unusable(tmp_path, monkeypatch, special_node, hang_guard):
    """A working directory holding what the UNUSABLE answers name: a folder,
    files that hold no JSON object, a named pipe, a link to the folder and
    one to the pipe, and a device like the null device; returns a snapshot
    function of it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "link-to-folder").symlink_to("folder")
    (tmp_path / "notes.txt").write_text("hello")
    (tmp_path / "list.json").write_text("[1]")
    (tmp_path / "nan.json").write_text('{"a": NaN}')
    (tmp_path / "deep.json").write_text("[" * 100_000 + "]" * 100_000)
    special_node(tmp_path / "pipe", "named pipe")
    (tmp_path / "link-to-pipe").symlink_to("pipe")
    special_node(tmp_path / "null", "character device")

    return lambda: snapshot(tmp_path)


def test_a_name_that_cannot_take_the_configuration_is_refused_and_asked_again(
    cfg, GNR, terminal, keys, lines, calls, mlp, all_set, tmp_path, unusable
):
    before = unusable()
    keys.feed("s", "j", "\r")
    lines.feed(*(answer for answer, _ in UNUSABLE), "new/default.json")

    assert cfg.set_ramulation_targets(mlp) is None
    assert lines.prompts == ["Config filename/path: "] * (len(UNUSABLE) + 1)
    out = terminal.output()
    for answer, reason in UNUSABLE:
        assert f"Cannot save the configuration to {answer!r}: {reason}.\n" in out
    assert "Traceback" not in out
    assert GNR.nvc.get_config_file() == "new/default.json"
    assert calls == [CONFIRM, PERSIST_DEFAULT]
    assert read(tmp_path / "new" / "default.json")["configuration_confirmed"] is True
    after = unusable()
    assert {name: after[name] for name in before} == before  # every node as it was
    assert set(after) - set(before) == {"new", "new/default.json"}


@pytest.mark.parametrize("answer", USABLE)
def test_a_name_with_dot_folders_that_do_not_exist_yet_is_saved(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, monkeypatch, answer
):
    monkeypatch.chdir(tmp_path)
    keys.feed("s", "j", "\r")
    lines.feed(answer)
    assert cfg.set_ramulation_targets(mlp) is None
    assert lines.prompts == ["Config filename/path: "]
    assert "Cannot save" not in terminal.output()
    assert GNR.nvc.get_config_file() == answer
    assert read(tmp_path / os.path.normpath(answer))["configuration_confirmed"] is True


def test_the_stand_in_check_gives_the_prompts_reasons(GNR, tmp_path, unusable):
    """The globals stand-in offers the prompt's check to a host (the example
    checks its files with it before the UI opens): both give the same
    reasons, accept the same names and leave everything as it was."""
    before = unusable()
    assert [(answer, GNR.config_file_refusal(answer)) for answer, _ in UNUSABLE] == UNUSABLE
    assert [GNR.config_file_refusal(answer) for answer in USABLE] == [None] * len(USABLE)
    assert unusable() == before


def test_a_leading_tilde_names_the_home_folder(cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    monkeypatch.setenv("HOME", str(home))
    keys.feed("s", "j", "\r")
    lines.feed("~/cfg/default.json")
    assert cfg.set_ramulation_targets(mlp) is None
    assert GNR.nvc.get_config_file() == str(home / "cfg" / "default.json")
    assert read(home / "cfg" / "default.json")["configuration_confirmed"] is True
    assert os.listdir(tmp_path / "work") == []


# (answer, the reason of its refusal) for a user whom permission bits stop.
UNUSABLE_FOR_A_USER = [
    ("locked/run.json", "its folder 'locked' cannot take the new file that would replace it (Permission denied)"),
    ("link-into-locked", "its folder '{open_dir}/locked' cannot take the new file that would replace it "
     "(Permission denied)"),
    ("read-only.json", "it is read-only"),
    ("locked/new.json", "[Errno 13] Permission denied: 'locked/new.json'"),
]


def test_a_file_that_the_user_cannot_replace_is_refused_and_asked_again(
    cfg, GNR, terminal, keys, lines, mlp, all_set, open_dir, monkeypatch, unprivileged
):
    """An existing file that the user may write, in a folder that takes no new
    file: the writers could not put a new file in its place, so the prompt
    refuses it, naming the file typed, before anything is at stake."""
    monkeypatch.chdir(open_dir)
    open_dir.chmod(0o777)
    locked = open_dir / "locked"
    locked.mkdir()
    (locked / "run.json").write_text('{"keep": 1}')
    (locked / "run.json").chmod(0o666)
    locked.chmod(0o555)
    (open_dir / "link-into-locked").symlink_to(locked / "run.json")
    (open_dir / "read-only.json").write_text("{}")
    (open_dir / "read-only.json").chmod(0o444)
    expected = [(answer, reason.format(open_dir=open_dir)) for answer, reason in UNUSABLE_FOR_A_USER]
    keys.feed("s", "j", "\r")
    lines.feed(*(answer for answer, _ in expected), "saved.json")

    def run():
        checks = [[answer, GNR.config_file_refusal(answer)] for answer, _ in expected]
        cfg.set_ramulation_targets(mlp)
        return {"checks": checks, "out": terminal.output(), "config_file": GNR.nvc.get_config_file()}

    outcome = unprivileged(run)
    assert outcome[0] == "ok", outcome
    result = outcome[1]
    assert result["checks"] == [list(row) for row in expected]
    for answer, reason in expected:
        assert f"Cannot save the configuration to {answer!r}: {reason}.\n" in result["out"]
    assert ".tmp" not in result["out"] and "Traceback" not in result["out"]
    assert result["config_file"] == "saved.json"
    assert read(open_dir / "saved.json")["configuration_confirmed"] is True
    assert (locked / "run.json").read_text() == '{"keep": 1}' and os.listdir(locked) == ["run.json"]


# The run config and the config file named apart, and whether they are one file.
ONE_FILE = {
    "the same text": ("saved.json", "saved.json", True),
    "relative and absolute": ("saved.json", "{dir}/saved.json", True),
    "through a link": ("link.json", "saved.json", True),
    # A ~ in a path the host gives is no home folder to the file layer: the
    # file ./~/saved.json.
    "through a tilde": ("~/saved.json", "saved.json", False),
    "two files": ("other.json", "saved.json", False),
}


def name_the_files_apart(GNR, tmp_path, monkeypatch, case):
    """Name the run config and the config file as the case does, with a
    confirmed saved.json in tmp_path (the working and home folder) and a
    link to it; returns saved.json, the config file's name, and whether both
    names lead to one file."""
    run_name, config_name, one_file = ONE_FILE[case]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    saved = tmp_path / "saved.json"
    saved.write_text(json.dumps({"configuration_confirmed": True, "max_dendrites": 3}))
    (tmp_path / "link.json").symlink_to(saved)
    GNR.nvc.set_run_config_path(run_name.format(dir=tmp_path))
    GNR.nvc.set_config_file(config_name.format(dir=tmp_path))
    return saved, config_name.format(dir=tmp_path), one_file


@pytest.mark.parametrize("case", list(ONE_FILE))
def test_just_this_run_leaves_a_run_config_that_is_the_config_file_alone(
    cfg, GNR, terminal, keys, mlp, all_set, tmp_path, monkeypatch, case
):
    saved, config_name, one_file = name_the_files_apart(GNR, tmp_path, monkeypatch, case)
    GNR.nvc.set_max_dendrites(8)
    before = saved.read_bytes()
    GNR.nvc.set_module_ids_to_ramulate([".0"])
    # Into a run config of its own, an override of .0 as well, which the
    # save merges; overrides that only the saved default could keep are
    # another case (below).
    edits = [] if one_file else OVERRIDE_4
    keys.feed(*edits, "s", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    assert GNR.nvc.get_configuration_confirmed() is True and GNR.nvc.get_max_dendrites() == 8
    # The saved default stays as it was; the run goes on with its choices,
    # and a run config of its own gets them.
    assert saved.read_bytes() == before
    if one_file:
        assert sorted(path.name for path in tmp_path.iterdir()) == ["link.json", "saved.json"]
    else:
        written = read(tmp_path / GNR.nvc.get_run_config_path())
        assert written["max_dendrites"] == 8 and written["module_settings"] == {".0": {"max_dendrites": 4}}


# Enter on .0 opens its overrides; the first row, max_dendrites, becomes 4.
OVERRIDE_4 = ["\r", "\r", "\x7f", "4", "\r", ESC]


@pytest.mark.parametrize("case", [case for case, (_, _, one_file) in ONE_FILE.items() if one_file])
@pytest.mark.parametrize("unset", [False, True], ids=["every module set", "modules without a mode"])
def test_overrides_that_only_the_saved_default_could_keep_do_not_start_for_this_run_only(
    cfg, GNR, terminal, keys, mlp, tmp_path, monkeypatch, case, unset
):
    saved, config_name, _ = name_the_files_apart(GNR, tmp_path, monkeypatch, case)
    GNR.nvc.set_configuration_confirmed(False)
    GNR.nvc.set_module_ids_to_ramulate([".0"] if unset else [".0", ".2"])
    before = saved.read_bytes()
    # "just this run" (or "Start anyway"): the run goes on, and says why.
    start_this_run_only = ["s", "j", "\r"] if unset else ["s", "\r"]
    keys.feed(*OVERRIDE_4, *start_this_run_only, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(mlp)
    # The status line, as wrapped to the terminal and read back as one text.
    frames = [" ".join(frame.split()) for frame in keys.frames]
    shown = next(frame for frame in frames if "overrides can only be kept" in frame)
    assert f"This run's overrides can only be kept in {config_name!r}" in shown
    assert ("give every module with parameters a mode and save it as default" in shown) is unset
    assert "or quit to drop them." in shown and "Save configuration" not in shown
    assert saved.read_bytes() == before and GNR.nvc.get_configuration_confirmed() is False


OPEN_0 = ["\r"]  # Enter on .0 opens its overrides, on max_dendrites
SET_7 = ["\r", "\x7f", "7", "\r"]
PUT_BACK = ["\x1b[3~"]


@pytest.mark.parametrize(
    "saved, edits, starts",
    [
        ({}, SET_7, False),
        ({".0": {"max_dendrites": 4}}, SET_7, False),
        # what the file holds already changes nothing there
        ({".0": {"max_dendrites": 4}}, OVERRIDE_4[1:-1], True),
        # an override set back to the run setting
        ({}, SET_7 + PUT_BACK, True),
        ({"Linear": {"max_dendrites": 2}}, SET_7 + PUT_BACK, True),
        # a saved override put back would change the file
        ({".0": {"max_dendrites": 4}}, PUT_BACK, False),
    ],
)
def test_just_this_run_is_refused_only_for_overrides_that_change_the_saved_default(
    cfg, GNR, terminal, keys, mlp, tmp_path, monkeypatch, saved, edits, starts
):
    saved_file, _, _ = name_the_files_apart(GNR, tmp_path, monkeypatch, "through a link")
    document = json.loads(saved_file.read_text())
    saved_file.write_text(json.dumps({**document, "module_settings": saved}))
    before = saved_file.read_bytes()
    GNR.nvc.set_configuration_confirmed(False)
    GNR.nvc.set_module_ids_to_ramulate([".0", ".2"])
    keys.feed(*OPEN_0, *edits, ESC, "s", "\r")
    if starts:
        assert cfg.set_ramulation_targets(mlp) is None
    else:
        keys.feed("q", "y")
        with pytest.raises(SystemExit):
            cfg.set_ramulation_targets(mlp)
        assert "overrides can only be kept" in " ".join(cfg.strip_ansi(terminal.output()).split())
    assert GNR.nvc.get_configuration_confirmed() is starts
    assert saved_file.read_bytes() == before


def test_overrides_refused_for_this_run_only_are_kept_by_a_save_as_default(
    cfg, GNR, terminal, keys, mlp, all_set, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    saved = tmp_path / "saved.json"
    saved.write_text(json.dumps({"configuration_confirmed": True}))
    GNR.nvc.set_run_config_path("saved.json")
    GNR.nvc.set_config_file("saved.json")
    GNR.nvc.set_module_ids_to_ramulate([".0"])
    keys.feed(*OVERRIDE_4, "s", "\r", "s", "j", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    assert read(saved)["module_settings"] == {".0": {"max_dendrites": 4}}
    assert read(saved)["configuration_confirmed"] is True


# Files in folders with the sticky bit, as /tmp has: (answer, owner
# of the file, owner of its folder, the reason the user "nobody" is refused
# with, or None). Only the owner of the file or of the folder may take the
# file's name away, so only they can save over it.
STICKY = [
    ("theirs/run.json", "root", "root",
     "it belongs to another user, and its folder 'theirs' has the sticky bit, "
     "so only the owner of the file or of the folder can replace it"),
    ("link-into-theirs", "root", "root",
     "it belongs to another user, and its folder '{open_dir}/theirs' has the sticky bit, "
     "so only the owner of the file or of the folder can replace it"),
    ("mine/run.json", "nobody", "root", None),
    ("own-folder/run.json", "root", "nobody", None),
]


@pytest.fixture
def sticky_folders(open_dir, monkeypatch):
    """The STICKY files in open_dir, the working directory: each writable by
    every user and holding '{"keep": 1}', in a folder of mode 1777."""
    import pwd

    if os.geteuid() != 0:
        pytest.skip("giving the files their owners needs root")
    try:
        nobody = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no unprivileged user to drop to")
    monkeypatch.chdir(open_dir)
    open_dir.chmod(0o777)
    for answer, file_owner, folder_owner, _ in STICKY:
        if answer.startswith("link-"):
            continue
        path = open_dir / answer
        path.parent.mkdir()
        path.write_text('{"keep": 1}')
        path.chmod(0o666)
        os.chown(path, nobody if file_owner == "nobody" else 0, -1)
        os.chown(path.parent, nobody if folder_owner == "nobody" else 0, -1)
        path.parent.chmod(0o1777)
    (open_dir / "link-into-theirs").symlink_to(open_dir / "theirs" / "run.json")
    return [(answer, reason and reason.format(open_dir=open_dir)) for answer, _, _, reason in STICKY]


def test_another_users_file_in_a_sticky_folder_is_refused_where_the_rename_would_fail(
    cfg, GNR, terminal, keys, lines, mlp, open_dir, sticky_folders, unprivileged
):
    """Both checks refuse exactly the files that a rename by this user cannot
    replace, and the prompt then takes another name and saves there."""
    expected = sticky_folders
    # Root may replace any of them.
    assert [GNR.config_file_refusal(answer) for answer, _ in expected] == [None] * len(expected)

    def replaced_by_rename(answer):
        target = os.path.realpath(answer)
        new = os.path.join(os.path.dirname(target), ".new")
        with open(new, "w") as handle:
            handle.write("{}")
        try:
            os.replace(new, target)
        except PermissionError:
            os.unlink(new)
            return False
        return True

    def run():
        checks = [GNR.config_file_refusal(answer) for answer, _ in expected]
        prompted = []
        for answer, reason in expected:
            GNR.nvc = GNR.NRVConfig()
            GNR.nvc.set_module_names_to_ramulate(["Linear"])
            start = len(terminal.output())
            keys.feed("s", "j", "\r")
            lines.feed(answer, *(["other.json"] if reason else []))
            cfg.set_ramulation_targets(mlp)
            chosen = GNR.nvc.get_config_file()
            prompted.append([terminal.output()[start:], chosen, read(chosen)["configuration_confirmed"]])
        renames = [replaced_by_rename(answer) for answer, _ in expected]
        return {"checks": checks, "prompted": prompted, "renames": renames}

    outcome = unprivileged(run)
    assert outcome[0] == "ok", outcome
    result = outcome[1]
    assert result["checks"] == [reason for _, reason in expected]
    for (answer, reason), (out, chosen, saved) in zip(expected, result["prompted"]):
        refused = f"Cannot save the configuration to {answer!r}: {reason}.\n"
        assert (refused in out) if reason else ("Cannot save" not in out), out
        assert "Traceback" not in out
        assert chosen == ("other.json" if reason else answer) and saved is True
    assert result["renames"] == [reason is None for _, reason in expected]
    assert read(open_dir / "other.json")["configuration_confirmed"] is True
    assert (open_dir / "theirs" / "run.json").read_text() == '{"keep": 1}'
    assert sorted(os.listdir(open_dir / "theirs")) == ["run.json"]


APPEND_ONLY_FOLDER = (
    "its folder 'logs' is append-only (nothing in it can be renamed or removed), "
    "so a save cannot move its new file into place"
)
# (answer, the reason of its refusal) where the folder `logs` and the file
# `tail.json` are append-only.
APPEND_ONLY = [
    ("logs/run.json", APPEND_ONLY_FOLDER),
    ("logs/new.json", APPEND_ONLY_FOLDER),
    ("logs/new/run.json", "'logs' is append-only (nothing in it can be removed), so the folder 'logs/new' "
     "cannot be made for this check and taken away again; make it first"),
    ("tail.json", "it is append-only, so a save cannot put a new file in its place"),
]


def test_an_append_only_folder_or_file_is_refused_and_nothing_is_left_in_it(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, monkeypatch, append_only
):
    """A folder that takes new files but lets none be renamed or removed: no
    save can move its new file into place there, and nothing a check made
    there could be taken away again. Both checks refuse without making
    anything; a folder made in it beforehand takes the save."""
    monkeypatch.chdir(tmp_path)
    logs = tmp_path / "logs"
    (logs / "made").mkdir(parents=True)
    (logs / "run.json").write_text('{"keep": 1}')
    (tmp_path / "tail.json").write_text("{}")
    append_only(logs)
    append_only(tmp_path / "tail.json")
    before = snapshot(tmp_path)
    assert [(answer, GNR.config_file_refusal(answer)) for answer, _ in APPEND_ONLY] == APPEND_ONLY
    assert GNR.config_file_refusal("logs/made/run.json") is None
    assert snapshot(tmp_path) == before

    keys.feed("s", "j", "\r")
    lines.feed(*(answer for answer, _ in APPEND_ONLY), "logs/made/run.json")
    assert cfg.set_ramulation_targets(mlp) is None
    out = terminal.output()
    for answer, reason in APPEND_ONLY:
        assert f"Cannot save the configuration to {answer!r}: {reason}.\n" in out
    assert "Traceback" not in out
    assert read(logs / "made" / "run.json")["configuration_confirmed"] is True
    after = snapshot(tmp_path)
    assert {name: after[name] for name in before} == before
    assert set(after) - set(before) == {"logs/made/run.json"}


class SteppedOs:
    """Stands in for the file layer's `os`, with chosen calls of a check's
    making and taking away. A step (name, n, how) acts at the n-th call of
    os.<name> ("open" counted only where it creates a file, "close" only for
    a descriptor of such an open): it sends SIGINT to this thread right
    after the real call ("signal"), as a Ctrl-C at that system call would,
    or it "fails" with the PermissionError of a folder that lets nothing be
    removed. Every other name is the real os; `calls` counts the calls."""

    def __init__(self, *steps):
        self.steps = steps
        self.calls = {}
        self.created = set()

    def __getattr__(self, name):
        real = getattr(os, name)
        if name != "open" and all(step != name for step, _, _ in self.steps):
            return real

        def call(*args):
            if (name == "open" and not args[1] & os.O_CREAT) or (name == "close" and args[0] not in self.created):
                return real(*args)
            n = self.calls[name] = self.calls.get(name, 0) + 1
            how = next((how for step, when, how in self.steps if (step, when) == (name, n)), None)
            if how == "fails":
                raise PermissionError(errno.EPERM, os.strerror(errno.EPERM), args[0])
            result = real(*args)
            if name == "open":
                self.created.add(result)
            if how == "signal":
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            return result

        return call

    def reached(self):
        return all(self.calls.get(name, 0) >= n for name, n, _ in self.steps)


# (answer, the calls at which a Ctrl-C arrives): a file that exists, whose
# check makes a file beside it, and a new one whose check makes two folders
# and the file; at each call from the first making to the last taking away,
# and at more than one.
INTERRUPTED = [
    ("cfg.json", [("open", 1)]),
    ("cfg.json", [("close", 1)]),
    ("cfg.json", [("unlink", 1)]),
    ("cfg.json", [("open", 1), ("unlink", 1)]),
    ("new/sub/cfg.json", [("mkdir", 1)]),
    ("new/sub/cfg.json", [("mkdir", 2)]),
    ("new/sub/cfg.json", [("open", 1)]),
    ("new/sub/cfg.json", [("close", 1)]),
    ("new/sub/cfg.json", [("unlink", 1)]),
    ("new/sub/cfg.json", [("rmdir", 1)]),
    ("new/sub/cfg.json", [("rmdir", 2)]),
    ("new/sub/cfg.json", [("mkdir", 2), ("rmdir", 1), ("rmdir", 2)]),
]


@pytest.mark.parametrize(
    "answer, calls",
    INTERRUPTED,
    ids=[f"{answer}: " + ", ".join(f"{name} {n}" for name, n in calls) for answer, calls in INTERRUPTED],
)
def test_a_ctrl_c_in_a_check_acts_once_everything_it_made_is_taken_away(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, file_layer, monkeypatch, host_handlers, answer, calls
):
    """A Ctrl-C anywhere between making the check's file or folders and
    taking them away waits for the check: both checks take everything away,
    then the interrupt is raised."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cfg.json").write_text('{"keep": 1}')
    before = snapshot(tmp_path)
    steps = [(name, n, "signal") for name, n in calls]

    stepped = SteppedOs(*steps)
    monkeypatch.setattr(file_layer, "os", stepped)
    with pytest.raises(KeyboardInterrupt):
        GNR.config_file_refusal(answer)
    assert stepped.reached()
    assert snapshot(tmp_path) == before

    stepped = SteppedOs(*steps)
    monkeypatch.setattr(file_layer, "os", stepped)
    keys.feed("s", "j", "\r")
    lines.feed(answer)
    with pytest.raises(SystemExit):  # the run ends as a Ctrl-C at the prompt does
        cfg.set_ramulation_targets(mlp)
    assert stepped.reached()
    assert snapshot(tmp_path) == before


# (answer, a removal that fails as in a folder that lets nothing be removed,
# the reason of the refusal, what is left behind); {pid} is this process's.
STUCK = [
    ("cfg.json", ("unlink", 1, "fails"),
     "its folder '.' lets no file in it be removed (Operation not permitted), so a save cannot move its new "
     "file into place; '.cfg.json.{pid}.0.tmp' was left there",
     {".cfg.json.{pid}.0.tmp"}),
    ("new/cfg.json", ("unlink", 1, "fails"),
     "its folder 'new' lets no file in it be removed (Operation not permitted), so a save cannot move its new "
     "file into place; 'new/.cfg.json.{pid}.0.tmp' was left there",
     {"new", "new/.cfg.json.{pid}.0.tmp"}),
    ("new/cfg.json", ("rmdir", 1, "fails"),
     "the folder 'new' made for this check could not be removed again (Operation not permitted)",
     {"new"}),
]


@pytest.mark.parametrize("answer, step, reason, left", STUCK, ids=["beside", "new file", "new folder"])
def test_a_check_that_cannot_take_away_what_it_made_refuses_and_says_so(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, file_layer, monkeypatch, answer, step, reason, left
):
    """Where the platform cannot tell that a folder lets nothing be removed,
    the check finds out by its own file: the refusal names what it left."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cfg.json").write_text('{"keep": 1}')
    before = snapshot(tmp_path)
    reason = reason.format(pid=os.getpid())
    left = {name.format(pid=os.getpid()) for name in left}

    def left_behind():
        after = snapshot(tmp_path)
        assert {name: after[name] for name in before} == before
        extra = set(after) - set(before)
        for name in sorted(extra, reverse=True):
            path = tmp_path / name
            path.rmdir() if path.is_dir() else path.unlink()
        return extra

    monkeypatch.setattr(file_layer, "os", SteppedOs(step))
    assert GNR.config_file_refusal(answer) == reason
    assert left_behind() == left

    monkeypatch.setattr(file_layer, "os", SteppedOs(step))
    keys.feed("s", "j", "\r")
    lines.feed(answer, "other.json")
    assert cfg.set_ramulation_targets(mlp) is None
    assert f"Cannot save the configuration to {answer!r}: {reason}.\n" in terminal.output()
    assert GNR.nvc.get_config_file() == "other.json"
    assert left_behind() == left | {"other.json"}


# The stand-in's check in a process of its own, reporting a Ctrl-C.
CHECK_SCRIPT = """
import sys
from ramulatedai import globals_ramulatedai as GNR
try:
    print(GNR.config_file_refusal(sys.argv[1]))
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("answer", ["cfg.json", "new/sub/cfg.json"])
def test_a_sigint_at_any_system_call_of_the_stand_ins_check_leaves_nothing_behind(tmp_path, answer):
    """strace delivers a SIGINT at each system call on files from the
    check's first creation to its last removal, one run for each."""
    if shutil.which("strace") is None:
        pytest.skip("no strace to deliver a signal at a chosen system call")
    work = tmp_path / "work"
    work.mkdir()
    (work / "cfg.json").write_text('{"keep": 1}')
    before = snapshot(work)
    trace = tmp_path / "trace.txt"

    def run(*options):
        command = ["strace", "-qq", *options, sys.executable, "-c", CHECK_SCRIPT, answer]
        return subprocess.run(command, cwd=work, capture_output=True, text=True, timeout=120)

    traced = run("-o", str(trace), "-e", "trace=%file,close")
    if traced.returncode != 0 and "ptrace" in traced.stderr:
        pytest.skip(f"strace cannot trace here: {traced.stderr.strip()}")
    assert traced.stdout == "None\n", traced.stderr
    calls = [found.groups() for found in map(re.compile(r"(\w+)\((.*)").match, trace.read_text().splitlines()) if found]
    made = [at for at, (name, args) in enumerate(calls) if name.startswith("mkdir") or "O_CREAT" in args]
    removed = [at for at, (name, _) in enumerate(calls) if name.startswith(("unlink", "rmdir"))]
    assert made and removed, calls
    seen, points = {}, []
    for at, (name, _) in enumerate(calls):
        seen[name] = seen.get(name, 0) + 1
        if made[0] <= at <= removed[-1]:
            points.append((name, seen[name]))
    for name, when in points:
        done = run("-o", "/dev/null", "-e", f"inject={name}:signal=SIGINT:when={when}")
        assert (name, when, done.stdout) == (name, when, "interrupted\n"), done.stderr
        assert snapshot(work) == before, (name, when)


def test_a_typed_file_whose_saved_settings_cannot_be_merged_is_refused_at_the_prompt(
    cfg, GNR, terminal, keys, lines, mlp, all_set, tmp_path, monkeypatch
):
    """The merge of the save would have to replace what it could not read:
    the name is refused at the prompt, before anything is written."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "odd.json").write_text('{"keep": 1, "module_settings": [1, 2, 3]}')
    keys.feed("s", "j", "\r")
    lines.feed("odd.json", "other.json")
    assert cfg.set_ramulation_targets(mlp) is None
    assert (
        "Cannot save the configuration to 'odd.json': its \"module_settings\" must be an object of scopes "
        "(module ids and type names, each with its settings), not [1, 2, 3].\n"
    ) in terminal.output()
    assert GNR.nvc.get_config_file() == "other.json"
    assert (tmp_path / "odd.json").read_text() == '{"keep": 1, "module_settings": [1, 2, 3]}'


# Every module with parameters has a mode; no config file is set.
ALL_SET_HOST = """
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
GNR.nvc.set_module_names_to_ramulate(["Linear"])
GNR.nvc.set_save_name("demo")
set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2)))
"""


@pytest.mark.parametrize("columns, lines", [(80, 24), (40, 12)], ids=["80x24", "40x12"])
def test_the_save_choices_say_what_a_save_as_default_asks_on_a_terminal(terminal_child, tmp_path, columns, lines):
    child = terminal_child([sys.executable, "-c", ALL_SET_HOST], columns=columns, rows=lines, cwd=str(tmp_path))
    child.wait_for("row 1 of")
    child.press("s")
    child.wait_for(SAVE_TITLE)
    # the choices whole, from their head to the closing hint on its one row
    for presses in ([], ["j", "j"], ["k", "k"]):
        child.press(*presses)
        screen = [line.rstrip() for line in child.screen.display]
        text = words("\n".join(screen))
        assert text.startswith(SAVE_TITLE + " Start training with this configuration:"), screen
        assert (
            "and save it as default — asks for a file name to write it to (suggests demo/demo_config.json), "
            "skip this screen next time" in text
        ), screen
        assert [line for line in screen if line][-1].endswith("Esc / x back to editing"), screen
    # and the prompt suggests that name
    child.press("j", "\r", last=True)
    child.wait_for("Config filename/path:")
    assert "Choose 'demo/demo_config.json'" in "".join(child.screen.display)
    child.press("\x03", last=True)
    child.wait_exit()
