"""What is set otherwise than it would be, marked where it shows: a Targets
row whose module has Overrides (by its id or for its type), a run setting or
an Overrides value that is not the default its description names; the line
under the rows says which scope, or which default. Under NO_COLOR each mode
keeps a pattern of its own."""

import json
import os
import sys

import pytest
import torch
from torch import nn

ESC, ENTER, BACKSPACE, DELETE, RIGHT = "\x1b", "\r", "\x7f", "\x1b[3~", "\x1b[C"
MARK = "✎"


def body_and_footer(cfg, frame_rows, frame):
    """The rows between the rules of a frame, and the rows after the second
    rule, without their codes."""
    rows = [cfg.strip_ansi(row) for row in frame_rows(frame)]
    rules = [i for i, row in enumerate(rows) if row.startswith("  ──")]
    return rows[rules[0] + 1 : rules[1]], rows[rules[1] + 1 :]


def row_of(rows, text):
    (row,) = [row for row in rows if text in row]
    return row


def marker(row):
    """The five cells after the cursor."""
    return row[2:7]


def layers():
    model = nn.Module()
    model.a = nn.Linear(2, 2)
    model.b = nn.Linear(2, 2)
    model.c = nn.Conv1d(1, 1, 1)
    model.d = nn.Conv1d(1, 1, 1)
    return model


# The rules set, the scopes saved in the run config, the keys pressed, and
# the rows that carry the mark with what the line under the rows says when
# the cursor is on them. The mark goes with the scope whose Overrides apply,
# the one Enter opens: a ramulated module's id when its own rule gives its
# mode, its type when the type rule does.
SCOPES = {
    "by id": ({"ids_to_ramulate": [".a"]}, {".a": {"max_dendrites": 7}}, [], {".a": "✎ Overrides — .a"}),
    "for a type": ({"names_to_ramulate": ["Conv1d"]}, {"Conv1d": {"max_dendrites": 7}}, [],
                   {".c": "✎ Overrides — every Conv1d", ".d": "✎ Overrides — every Conv1d"}),
    "an id rule over the type rule": (
        {"ids_to_ramulate": [".c"], "names_to_ramulate": ["Conv1d"]},
        {".c": {"max_dendrites": 7}, ".d": {"max_dendrites": 7}, "Conv1d": {"max_dendrites": 3}}, [],
        {".c": "✎ Overrides — .c", ".d": "✎ Overrides — every Conv1d"}),
    # saved settings that apply to no module as its mode stands
    "tracked": ({"ids_to_track": [".a"], "names_to_track": ["Conv1d"]},
                {".a": {"max_dendrites": 7}, "Conv1d": {"max_dendrites": 7}}, [], {}),
    "no mode": ({}, {".b": {"max_dendrites": 7}}, [], {}),
    # .b ramulated by id, its max_dendrites edited in Overrides
    "set in this run": ({}, {}, ["j", "p", ENTER, ENTER, BACKSPACE, "9", ENTER, ESC], {".b": "✎ Overrides — .b"}),
    # the saved value put back to the run setting: nothing left in the scope
    "put back": ({"ids_to_ramulate": [".a"]}, {".a": {"max_dendrites": 7}}, [ENTER, DELETE, ESC], {}),
    "an empty scope": ({"ids_to_ramulate": [".a"]}, {".a": {}}, [], {}),
}


@pytest.mark.parametrize("rules, saved, presses, marked", SCOPES.values(), ids=SCOPES.keys())
def test_rows_with_overrides_are_marked_and_the_detail_names_the_scope(
    cfg, fresh_nvc, terminal, keys, frame_rows, tmp_path, rules, saved, presses, marked
):
    for rule, keys_of_rule in rules.items():
        getattr(fresh_nvc, "set_module_" + rule)(keys_of_rule)
    run_config = tmp_path / "run.json"
    run_config.write_text(json.dumps({"module_settings": saved}))
    fresh_nvc.set_run_config_path(str(run_config))
    # the cursor to the first row, then down each row
    walk = ["g"] + ["j"] * 3
    keys.feed(*presses, *walk, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(layers())
    for at, module_id in enumerate([".a", ".b", ".c", ".d"]):
        body, footer = body_and_footer(cfg, frame_rows, keys.raw_frames[len(presses) + 1 + at])
        row = row_of(body, module_id + "  [")
        assert row.startswith("> ")
        if module_id in marked:
            assert marker(row)[4] == MARK, row
            assert "  " + marked[module_id] in footer, footer
        else:
            assert marker(row)[4] == " " and not any(MARK in line for line in footer), (row, footer)


DESCRIPTIONS = {
    "buckets": {
        "Growth": {
            "settings": {
                "max_dendrites": {"label": "impactful", "description": "How many. Default: 5."},
                "learn_dendrites_live": "Learn on. Default: false.",
                "input_dimensions": "The layout. Default: [-1, 0, -1, -1].",
                "nrv_forward_function": "The function. Default: sigmoid.",
                "improvement_threshold": "No default named here.",
                "candidate_weight_init_multiplier": "A default that is no number. Default: small.",
            }
        }
    }
}


# (setting, a value set run-wide, whether its row is marked)
VALUES = [
    ("max_dendrites", 5, False),
    ("max_dendrites", 7, True),
    ("learn_dendrites_live", False, False),
    ("learn_dendrites_live", True, True),
    ("input_dimensions", [-1, 0, -1, -1], False),
    ("input_dimensions", [-1, -1, 0], True),
    ("nrv_forward_function", torch.sigmoid, False),
    ("nrv_forward_function", torch.tanh, True),
    ("improvement_threshold", 0.5, False),  # no default named
    ("candidate_weight_init_multiplier", 0.5, False),  # one that cannot be read as a number
]


@pytest.mark.parametrize("name, value, changed", VALUES, ids=[f"{n}={v}" for n, v, _ in VALUES])
def test_run_settings_mark_a_value_that_is_not_its_default(
    cfg, fresh_nvc, terminal, keys, frame_rows, descriptions, run_setting_keys, name, value, changed
):
    descriptions(DESCRIPTIONS)
    getattr(fresh_nvc, "set_" + name)(value)
    to_row = run_setting_keys(name)
    keys.feed(*to_row, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(layers())
    body, footer = body_and_footer(cfg, frame_rows, keys.raw_frames[len(to_row)])
    row = row_of(body, " " + name + " = ")
    default = cfg.get_setting_description(name).rsplit("Default: ", 1)[-1].rstrip(".")
    if changed:
        assert row.startswith("> " + MARK + " " + name), row
        assert f"  {MARK} {name}: the default is {default}" in footer, footer
    else:
        assert row.startswith(">   " + name), row
        assert not any(MARK in line for line in footer), footer


def test_overrides_mark_a_value_that_is_not_its_default(cfg, fresh_nvc, terminal, keys, frame_rows, tmp_path):
    # .a's max_dendrites overridden with its default, its forward function
    # with another one; the run-wide live flag changed.
    run_config = tmp_path / "run.json"
    run_config.write_text(json.dumps({"module_settings": {".a": {"max_dendrites": 5, "nrv_forward_function": "relu"}}}))
    fresh_nvc.set_run_config_path(str(run_config))
    fresh_nvc.set_learn_dendrites_live(True)
    presses = ["p", ENTER] + ["j"] * 4
    keys.feed(*presses, ESC, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(layers())
    rows = {}
    for at in range(5):
        frame = [cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[2 + at])]
        (selected,) = [row for row in frame if row.startswith("> ")]
        rows[selected.split(" = ")[0][4:]] = (selected, frame)
    assert rows["max_dendrites"][0].startswith(">   max_dendrites = 5  (overridden here)")
    assert rows["learn_dendrites_live"][0].startswith(f"> {MARK} learn_dendrites_live = True  (from run settings)")
    assert rows["nrv_forward_function"][0].startswith(f"> {MARK} nrv_forward_function = relu  (overridden here)")
    assert f"  {MARK} nrv_forward_function: the default is sigmoid" in rows["nrv_forward_function"][1]
    assert not any("the default is" in line for line in rows["max_dendrites"][1])
    # the hint names the key that puts a value back
    assert "Del/Bksp back to the run setting" in rows["max_dendrites"][1][-1]


def test_the_namespace_functions_draw_no_marks(cfg, fresh_nvc, descriptions):
    # The marks belong to the frames; the rows of the namespace's functions
    # stay as they are.
    descriptions(DESCRIPTIONS)
    fresh_nvc.set_max_dendrites(7)
    items = cfg.build_run_items({"Growth": True})
    _, body, _, _ = cfg.render_run_settings_lines(items, 0, "")
    assert not any(MARK in cfg.strip_ansi(line) for line in body)
    lines = cfg.render_overrides_overlay({"kind": "id", "scope_key": ".a"}, 0, {".a": {"max_dendrites": 9}}, {}, "")
    assert not any(MARK in cfg.strip_ansi(line) for line in lines)
    assert cfg.strip_ansi(lines[-1]) == "Enter edit · h describe · ↑↓/jk move · Esc / x close"
    assert len(cfg.render_legend_overlay()) == 25


# Each mode's block without colours, in the rows and in the legend.
BLOCKS = {"ramulate": "██", "track": "░░", "needs a mode": "!!"}


def test_without_colour_each_mode_has_a_pattern_of_its_own(cfg, fresh_nvc, terminal, keys, frame_rows, monkeypatch):
    monkeypatch.setenv("NO_COLOR", "1")
    fresh_nvc.set_module_ids_to_ramulate([".a"])
    fresh_nvc.set_module_ids_to_track([".b"])
    keys.feed("h", "h", "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(layers())
    frame = frame_rows(keys.raw_frames[0])
    assert not any("\x1b[38;2" in row or "\x1b[90m" in row for row in frame)
    body, _ = body_and_footer(cfg, frame_rows, keys.raw_frames[0])
    assert marker(row_of(body, ".a  [")) == "* ██ "
    assert marker(row_of(body, ".b  [")) == "* ░░ "
    assert marker(row_of(body, ".c  [")) == "! !! "
    legend = [cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[1])]
    assert any(line.startswith("   ██        ramulate —") for line in legend), legend
    assert any(line.startswith("   ░░        track —") for line in legend), legend
    assert any(line.startswith("   ! !!     has parameters but no mode") for line in legend), legend


def test_the_legend_of_a_frame_explains_the_marks_and_columns(cfg, terminal, keys, frame_rows, monkeypatch):
    monkeypatch.setenv("LINES", "60")
    keys.feed("h", "h", "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(layers())
    legend = "\n".join(cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[1]))
    assert f"   * ██{MARK}    has Overrides, by its id or for its type" in legend
    for column in ("mode=", "params=", "total="):
        assert "\n   " + column in legend


# A host on a terminal: .a ramulated by id with a saved override, .b tracked,
# .c without a mode, max_dendrites changed run-wide.
MARKED_HOST = """
import sys
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
model = nn.Module()
model.a, model.b, model.c = nn.Linear(2, 2), nn.Linear(2, 2), nn.Conv1d(1, 1, 1)
GNR.nvc.set_module_ids_to_ramulate([".a"])
GNR.nvc.set_module_ids_to_track([".b"])
GNR.nvc.set_run_config_path(sys.argv[1])
GNR.nvc.set_max_dendrites(7)
set_ramulation_targets(model)
"""


@pytest.mark.parametrize("no_color", [False, True], ids=["colours", "NO_COLOR"])
@pytest.mark.parametrize("columns, lines", [(80, 24), (40, 12)], ids=["80x24", "40x12"])
def test_marks_on_a_terminal(terminal_child, tmp_path, columns, lines, no_color):
    run_config = tmp_path / "run.json"
    run_config.write_text(json.dumps({"module_settings": {".a": {"max_dendrites": 9}}}))
    env = {name: value for name, value in os.environ.items() if name != "NO_COLOR"}
    if no_color:
        env["NO_COLOR"] = "1"
    argv = [sys.executable, "-c", MARKED_HOST, str(run_config)]
    child = terminal_child(argv, columns=columns, rows=lines, env=env)
    child.wait_for("row 1 of 3")
    screen = [line.rstrip() for line in child.screen.display]
    rules = [i for i, line in enumerate(screen) if line.startswith("  ──")]
    body = screen[rules[0] + 1 : rules[1]]
    rows = {module_id: line for line in body for module_id in (".a", ".b", ".c") if f" {module_id}  [" in line}
    assert rows[".a"].startswith("> * ██✎ .a"), screen
    assert rows[".b"].startswith("  * " + ("░░" if no_color else "██") + "  .b"), screen
    assert rows[".c"].startswith("  ! " + ("!!" if no_color else "██") + "  .c"), screen
    assert "  ✎ Overrides — .a" in screen, screen
    # the changed run setting, its bucket opened, and the default under the
    # rows
    child.press("\t", RIGHT)
    for _ in range(40):
        if "> ✎ max_dendrites = 7" in child.text():
            break
        child.press("j")
    screen = [line.rstrip() for line in child.screen.display]
    assert any(line.startswith("> ✎ max_dendrites = 7") for line in screen), screen
    assert "  ✎ max_dendrites: the default is 5" in screen, screen
    child.press("\x03", last=True)
    assert child.wait_exit() == 0
