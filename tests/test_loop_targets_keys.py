"""Keys of the Targets screen in a run on the example's vision transformer:
moving the cursor, rules by id and by type, clearing, replaced roots and the
refusals inside them, and opening the Overrides overlay."""

import pytest

PAGE_UP, PAGE_DOWN = "\x1b[5~", "\x1b[6~"
UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
QUIT = ("q", "y")
ROOT = ".encoder.layers.0.self_attn"
INSIDE = ROOT + ".out_proj"
INSIDE_REFUSAL = (
    " is inside a module that will be restructured — its id won't exist at training time. "
    "Use P/T to target by type instead."
)
ROOT_TYPE_REFUSAL = "Set a mode on this module's children by type, not on the container that will be restructured."


def quit_run(cfg, model):
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)


def to_row(rows, target):
    return ["j"] * rows.index(target)


def status_line(frame):
    """The last line of a frame (the status line when there is one)."""
    return frame.rstrip("\n").split("\n")[-1]


@pytest.mark.parametrize(
    "moves, expected",
    [
        ([], 0),
        (["k"], 0),
        ([UP], 0),
        (["j", "j"], 2),
        (["j", DOWN, "k"], 1),
        (["j", "j", "j", PAGE_UP], 0),
        ([PAGE_DOWN], 10),
        ([PAGE_DOWN] * 2 + ["k"], 19),
        ([PAGE_DOWN] * 10, -1),
        ([PAGE_DOWN] * 10 + ["j"], -1),
        (["K", "J", "z", "\x1b", "\x7f"], 0),
    ],
)
def test_cursor_moves_clamp_at_both_ends(cfg, GNR, terminal, keys, vit, rows_of, moves, expected):
    rows = rows_of(vit)
    keys.feed(*moves, "t", *QUIT)
    quit_run(cfg, vit)
    target = rows[expected]
    if target == ROOT:
        pytest.fail("the table must not land on a replaced root")
    assert GNR.nvc.get_module_ids_to_track() == [target]


@pytest.mark.parametrize(
    "presses, ids_ramulate, ids_track",
    [
        (["p"], [".patch_embed.proj"], []),
        (["p", "p"], [], []),
        (["p", "t"], [], [".patch_embed.proj"]),
        (["t", "t"], [], []),
        (["t", "p"], [".patch_embed.proj"], []),
    ],
)
def test_rules_by_id_toggle(cfg, GNR, terminal, keys, vit, presses, ids_ramulate, ids_track):
    keys.feed("j", *presses, *QUIT)
    quit_run(cfg, vit)
    assert GNR.nvc.get_module_ids_to_ramulate() == ids_ramulate
    assert GNR.nvc.get_module_ids_to_track() == ids_track
    assert GNR.nvc.get_module_names_to_ramulate() == []


@pytest.mark.parametrize(
    "presses, names_ramulate, names_track",
    [(["P"], ["Conv2d"], []), (["P", "P"], [], []), (["P", "T"], [], ["Conv2d"])],
)
def test_rules_by_type_toggle(cfg, GNR, terminal, keys, vit, presses, names_ramulate, names_track):
    keys.feed("j", *presses, *QUIT)
    quit_run(cfg, vit)
    assert GNR.nvc.get_module_names_to_ramulate() == names_ramulate
    assert GNR.nvc.get_module_names_to_track() == names_track
    assert GNR.nvc.get_module_ids_to_ramulate() == []


def test_a_rule_shows_on_the_next_frame(cfg, terminal, keys, vit):
    keys.feed("j", "p", *QUIT)
    quit_run(cfg, vit)
    before = next(line for line in keys.frames[1].split("\n") if ".patch_embed.proj" in line)
    after = next(line for line in keys.frames[2].split("\n") if ".patch_embed.proj" in line)
    assert "needs a mode" in before
    assert "mode=ramulate" in after


def test_clear_takes_the_id_rule_then_the_type_rule(cfg, GNR, terminal, keys, vit):
    GNR.nvc.set_module_ids_to_ramulate([".patch_embed.proj"])
    GNR.nvc.set_module_names_to_track(["Conv2d"])
    keys.feed("j", "x", "x", "x", *QUIT)
    quit_run(cfg, vit)
    assert status_line(keys.frames[2]) == "  cleared .patch_embed.proj: 1 module"
    assert status_line(keys.frames[3]) == "  cleared the Conv2d type rule: 1 module"
    assert status_line(keys.frames[4]) == "  nothing to clear on this module"
    assert GNR.nvc.get_module_ids_to_ramulate() == []
    assert GNR.nvc.get_module_names_to_track() == []


@pytest.mark.parametrize("accent", [None, "123456"], ids=["module-accent", "rebound-accent"])
def test_status_line_is_accent_coloured_and_cleared_by_the_next_screen_key(
    cfg, terminal, keys, vit, monkeypatch, accent, frame_rows
):
    if accent is not None:
        # The accent colour is the module's constant, looked up at each frame.
        monkeypatch.setattr(cfg, "COLOR_ACCENT", accent)
    keys.feed("x", "j", *QUIT)
    quit_run(cfg, vit)
    status = cfg.color_text("  nothing to clear on this module", cfg.COLOR_ACCENT)
    assert frame_rows(keys.raw_frames[1])[-1] == status
    assert "nothing to clear" not in keys.frames[2]


def test_replaced_root_expands_collapses_and_refuses_id_rules(cfg, GNR, terminal, keys, vit, rows_of):
    rows = rows_of(vit)
    to_root = to_row(rows, ROOT)
    keys.feed(*to_root, "p", "t", "P", RIGHT, "j", "p", "P", "k", LEFT, *QUIT)
    quit_run(cfg, vit)
    n = len(to_root)
    frames = keys.frames
    assert status_line(frames[n + 1]) == "  " + ROOT + INSIDE_REFUSAL
    assert status_line(frames[n + 2]) == "  " + ROOT + INSIDE_REFUSAL
    assert status_line(frames[n + 3]) == "  " + ROOT_TYPE_REFUSAL
    assert "[→ expand]" in frames[n + 3] and INSIDE not in frames[n + 3]
    assert "[← collapse]" in frames[n + 4] and INSIDE + "  [" in frames[n + 4]
    assert status_line(frames[n + 6]) == "  " + INSIDE + INSIDE_REFUSAL
    assert "[→ expand]" in frames[-2] and INSIDE not in frames[-2]
    assert GNR.nvc.get_module_ids_to_ramulate() == []
    assert GNR.nvc.get_module_ids_to_track() == []
    # A module inside a replaced root may still get a type rule.
    assert GNR.nvc.get_module_names_to_ramulate() == ["NonDynamicallyQuantizableLinear"]


def test_right_arrow_does_nothing_on_an_open_row(cfg, terminal, keys, vit):
    keys.feed(RIGHT, RIGHT, *QUIT)
    quit_run(cfg, vit)
    assert keys.frames[1] == keys.frames[2]
    assert keys.frames[0].endswith(keys.frames[1])  # the first frame follows the alternate-screen switch


@pytest.mark.parametrize(
    "setup, target, status",
    [
        ({}, ".patch_embed.proj", "Overrides are only for ramulated modules. Ramulate this one first (p), or track it if you just want it monitored."),
        ({"ids_track": [".patch_embed.proj"]}, ".patch_embed.proj", "Overrides are only for ramulated modules — this one is tracked."),
        ({"ids_ramulate": [".patch_embed"]}, ".patch_embed.proj", "This module inherits .patch_embed's mode. Open overrides on .patch_embed to change settings for the whole subtree."),
        ({}, ROOT, "Overrides are not available inside a module that will be restructured."),
    ],
)
def test_enter_refuses_overrides_with_a_reason(cfg, GNR, terminal, keys, vit, rows_of, setup, target, status):
    GNR.nvc.set_module_ids_to_ramulate(setup.get("ids_ramulate", []))
    GNR.nvc.set_module_ids_to_track(setup.get("ids_track", []))
    moves = to_row(rows_of(vit), target)
    keys.feed(*moves, "\r", *QUIT)
    quit_run(cfg, vit)
    assert status_line(keys.frames[len(moves) + 1]) == "  " + status


@pytest.mark.parametrize(
    "rules, title",
    [({"ids": [".patch_embed.proj"]}, "Overrides — .patch_embed.proj"), ({"names": ["Conv2d"]}, "Overrides — every Conv2d")],
)
def test_enter_opens_overrides_for_a_ramulated_module(cfg, GNR, terminal, keys, vit, rules, title):
    GNR.nvc.set_module_ids_to_ramulate(rules.get("ids", []))
    GNR.nvc.set_module_names_to_ramulate(rules.get("names", []))
    keys.feed("j", "\r", "x", *QUIT)
    quit_run(cfg, vit)
    assert title in keys.frames[2]
    assert "Targets" in keys.frames[3] and title not in keys.frames[3]
