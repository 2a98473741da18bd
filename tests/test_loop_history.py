"""Taking changes back with u and putting them back with Ctrl-R, in whole
configuration runs: rules (one key's change is one step), overrides and run
settings, and what a save then writes."""

import json

import pytest
import torch

from ramulatedai.globals_ramulatedai import NRVConfig

UNDO, REDO = "u", "\x12"
LEFT, RIGHT, BACKSPACE, DELETE, ESC, ENTER = "\x1b[D", "\x1b[C", "\x7f", "\x1b[3~", "\x1b", "\r"
JUST_THIS_RUN = ("s", ENTER)


def status(frame):
    """The status line, or "" when the frame ends in the footer's hints."""
    last = frame.rstrip("\n").split("\n")[-1]
    return "" if "s start" in last or "Tab switch" in last else last.removeprefix("  ")


def read(path):
    with open(path) as handle:
        return json.load(handle)


# --- Rules ---------------------------------------------------------------------

PROJ = ".patch_embed.proj"  # the second row of the example, a Conv2d


ON_PROJ = "ramulate rule on .patch_embed.proj"


@pytest.mark.parametrize(
    "presses, expected, said",
    [
        (["p", UNDO], ([], [], [], []), "undid: " + ON_PROJ),
        (["p", UNDO, REDO], ([PROJ], [], [], []), "redid: " + ON_PROJ),
        (["P", "t", UNDO], ([], [], ["Conv2d"], []), "undid: track rule on .patch_embed.proj"),
        (["P", "t", UNDO, UNDO], ([], [], [], []), "undid: ramulate rule on every Conv2d"),
        (["P", "t", UNDO, UNDO, REDO, REDO], ([], [PROJ], ["Conv2d"], []), "redid: track rule on .patch_embed.proj"),
        # t replaced a ramulate rule: both id lists come back in one step
        (["p", "t", UNDO], ([PROJ], [], [], []), "undid: track rule on .patch_embed.proj"),
        (["p", "p", UNDO], ([PROJ], [], [], []), "undid: took off the " + ON_PROJ),
        (["p", "x", UNDO], ([PROJ], [], [], []), "undid: cleared .patch_embed.proj"),
        (["T", "x", UNDO], ([], [], [], ["Conv2d"]), "undid: cleared the Conv2d type rule"),
        # the type-rules box takes a rule off: one step too
        (["P", "y", "x", "y", UNDO], ([], [], ["Conv2d"], []), "undid: took off the ramulate rule on every Conv2d"),
        # a new change after an undo: nothing is left to put back
        (["p", UNDO, "t", REDO], ([], [PROJ], [], []), "nothing to redo"),
        # more undos than steps stop at the start of the run
        (["p", UNDO, UNDO, UNDO, REDO], ([PROJ], [], [], []), "redid: " + ON_PROJ),
    ],
)
def test_each_rule_key_is_one_step(cfg, fresh_nvc, selection, keys, vit, presses, expected, said):
    frames = keys.quit_after(vit, "j", *presses)
    assert selection() == expected
    # the status line names the rule the last key took back or put back
    assert status(frames[-1]) == said


def test_a_run_goes_back_to_the_rules_it_started_with(cfg, fresh_nvc, selection, keys, vit):
    fresh_nvc.set_module_names_to_track(["LayerNorm"])
    fresh_nvc.set_module_ids_to_ramulate([".head"])
    keys.quit_after(vit, "j", "p", "P", "j", "T", "x", "j", "t", *[UNDO] * 6)
    assert selection() == ([".head"], [], [], ["LayerNorm"])


def test_the_status_line_names_what_was_taken_back_and_put_back(cfg, keys, vit):
    frames = keys.quit_after(vit, REDO, "j", "P", UNDO, REDO, UNDO, UNDO, "x", UNDO)
    assert [status(frame) for frame in frames[2:]] == [
        "ramulate rule on every Conv2d: 1 module",
        "undid: ramulate rule on every Conv2d",
        "redid: ramulate rule on every Conv2d",
        "undid: ramulate rule on every Conv2d",
        "nothing to undo",
        "nothing to clear on this module",
        "nothing to undo",
    ]
    assert status(frames[0]) == "nothing to redo"


def test_an_undo_writes_no_file(cfg, fresh_nvc, keys, vit, tmp_path):
    fresh_nvc.set_run_config_path(str(tmp_path / "run.json"))
    frames = keys.quit_after(vit, "j", "p", UNDO, REDO)
    assert [status(frame) for frame in frames[-2:]] == ["undid: " + ON_PROJ, "redid: " + ON_PROJ]
    assert not (tmp_path / "run.json").exists()


# --- Run settings ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, edit, edited, shown",
    [
        ("learn_dendrites_live", [], True, ("True", "False")),
        ("switch_mode", [], NRVConfig.DOING_FIXED_SWITCH, ("DOING_FIXED_SWITCH", "DOING_HISTORY")),
        ("nrv_forward_function", [], torch.relu, ("relu", "sigmoid")),
        ("max_dendrites", [BACKSPACE, "1", "2", ENTER], 12, ("12", "5")),
        ("input_dimensions", [BACKSPACE, RIGHT, RIGHT, RIGHT, RIGHT, ENTER], [0, -1, -1],
         ("[0, -1, -1]", "[-1, 0, -1, -1]")),
    ],
)
def test_a_run_setting_goes_back_through_its_setter(
    cfg, fresh_nvc, keys, tiny_model, run_setting_keys, name, edit, edited, shown
):
    default = getattr(fresh_nvc, "get_" + name)()
    written = []
    setter = getattr(fresh_nvc, "set_" + name)
    setattr(fresh_nvc, "set_" + name, lambda value: (written.append(value), setter(value)))
    path = run_setting_keys(name)
    keys.feed(*path, ENTER, *edit, UNDO, REDO, UNDO, *JUST_THIS_RUN)
    cfg.set_ramulation_targets(tiny_model)
    assert written == [edited, default, edited, default]
    assert getattr(fresh_nvc, "get_" + name)() == default
    after, before = shown
    frames = keys.frames[len(path) + len(edit) + 2 :]
    assert status(frames[0]) == f"undid: {name} = {after} (back to {before})"
    assert status(frames[1]) == f"redid: {name} = {after}"
    assert f"{name} = {before}" in frames[2]
    assert read(fresh_nvc.get_run_config_path())[name] == getattr(default, "__name__", default)


def test_an_edit_that_changes_nothing_is_no_step(cfg, fresh_nvc, keys, tiny_model, run_setting_keys):
    # Esc leaves the editor without a value; Enter on the same text stores it unchanged.
    path = run_setting_keys("max_dendrites")
    frames = keys.quit_after(tiny_model, *path, ENTER, "7", ESC, ENTER, ENTER, UNDO)
    assert status(frames[-1]) == "nothing to undo"
    assert fresh_nvc.get_max_dendrites() == 5


# --- Overrides -------------------------------------------------------------------

# Rows of the Overrides overlay, in the order of the customizable settings.
MAX_DENDRITES, MULTIPLIER, LIVE, INPUT_DIMENSIONS, FORWARD = range(5)


def test_overrides_set_changed_and_put_back_are_steps(cfg, fresh_nvc, keys, tiny_model):
    run_config = fresh_nvc.get_run_config_path()
    keys.feed(
        ENTER,  # the Overrides of .fc1, ramulated by its id
        ENTER, BACKSPACE, "9", ENTER,  # max_dendrites 9
        *["j"] * LIVE, ENTER,  # learn_dendrites_live True
        "k", "k", ENTER, BACKSPACE, "7", ENTER,  # max_dendrites 7 over the 9
        "j", "j", DELETE,  # learn_dendrites_live back to the run setting
        UNDO,  # ... and set again
        ESC, UNDO,  # on the Targets screen: max_dendrites 9 again
        *JUST_THIS_RUN,
    )
    cfg.set_ramulation_targets(tiny_model)
    assert read(run_config)["module_settings"] == {".fc1": {"max_dendrites": 9, "learn_dendrites_live": True}}
    assert status(keys.frames[-2]) == "undid: max_dendrites = 7 on .fc1 (back to 9)"


@pytest.mark.parametrize(
    "undos, ids_ramulate, ids_track, module_settings",
    [
        (0, [".fc2"], [".fc1"], {".fc1": {"max_dendrites": 9}}),
        (1, [".fc1", ".fc2"], [], {".fc1": {"max_dendrites": 9}}),
        (2, [".fc1"], [".fc2"], {".fc1": {"max_dendrites": 9}}),
        (3, [".fc1"], [".fc2"], None),
    ],
)
def test_a_save_after_undos_writes_what_the_screen_shows(
    cfg, fresh_nvc, keys, tiny_model, undos, ids_ramulate, ids_track, module_settings
):
    keys.feed(
        ENTER, ENTER, BACKSPACE, "9", ENTER,  # an override of .fc1
        "j", DELETE, ESC,  # the multiplier: nothing to put back, no step
        "j", "j", "p",  # .fc2 ramulated instead of tracked
        "k", "k", "t",  # .fc1 tracked instead of ramulated
        *[UNDO] * undos,
        *JUST_THIS_RUN,
    )
    cfg.set_ramulation_targets(tiny_model)
    document = read(fresh_nvc.get_run_config_path())
    assert (document["module_ids_to_ramulate"], document["module_ids_to_track"]) == (ids_ramulate, ids_track)
    assert document.get("module_settings") == module_settings
    shown = keys.frames[-2].split("\n")
    for module_id in (".fc1", ".fc2"):
        (row,) = [line for line in shown if module_id + "  [" in line]
        mode = "ramulate" if module_id in ids_ramulate else "track" if module_id in ids_track else None
        assert (f"mode={mode}" if mode else "needs a mode") in row
