"""Help, legend, quit and type-rules overlays, the global keys, and what a
key does while an overlay is open."""

import pytest

ESC, TAB = "\x1b", "\t"
DOWN = "\x1b[B"
QUIT = ("q", "y")
HELP_CLOSE = "? or Esc to close"
LEGEND_CLOSE = "h or Esc to close"
QUIT_TITLE = "Quit without configuring?"
TYPES_CLOSE = "y or Esc to close"
SAVE_TITLE = "Save configuration"


def quit_run(cfg, model):
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)


def shows(frame, text):
    return text in frame


@pytest.mark.parametrize(
    "opener, mark, ignored, closer",
    [
        ("?", HELP_CLOSE, ["q", "s", TAB, "h", DOWN, "y"], "?"),
        ("?", HELP_CLOSE, ["x"], ESC),
        ("h", LEGEND_CLOSE, ["?", "q", TAB, "s"], "h"),
        ("h", LEGEND_CLOSE, ["j"], ESC),
        ("q", QUIT_TITLE, ["q", DOWN, "", "s", TAB], "n"),
        ("q", QUIT_TITLE, ["?"], "N"),
        ("q", QUIT_TITLE, [], ESC),
        ("y", TYPES_CLOSE, ["j", "k", "p", "P", "x", "?", "q", TAB, "\r"], "y"),
        ("y", TYPES_CLOSE, [], "Y"),
        ("y", TYPES_CLOSE, [], ESC),
    ],
)
def test_overlay_swallows_other_keys_and_closes_on_its_own(
    cfg, GNR, terminal, keys, vit, opener, mark, ignored, closer
):
    keys.feed(opener, *ignored, closer, *QUIT)
    quit_run(cfg, vit)
    frames = keys.frames
    assert not shows(frames[0], mark)
    for frame in frames[1 : len(ignored) + 2]:
        assert shows(frame, mark)
    after = frames[len(ignored) + 2]
    assert not shows(after, mark)
    assert ".patch_embed" in after
    # Nothing reached the screen keys or the rules.
    assert GNR.nvc.get_module_ids_to_ramulate() == []
    assert GNR.nvc.get_module_names_to_ramulate() == []


def test_help_legend_and_quit_replace_the_whole_frame(cfg, terminal, keys, vit):
    keys.feed("x", "?", "?", "h", "h", *QUIT)
    quit_run(cfg, vit)
    status = "nothing to clear on this module"
    assert status in keys.frames[1]
    assert status not in keys.frames[2] and ".patch_embed" not in keys.frames[2]
    assert status in keys.frames[3]  # survives help opened and closed
    assert status not in keys.frames[4] and ".patch_embed" not in keys.frames[4]
    # "h" opened the legend from the screen keys, which cleared the status.
    assert ".patch_embed" in keys.frames[5] and status not in keys.frames[5]


def test_capital_q_is_a_screen_key(cfg, terminal, keys, vit):
    keys.feed("x", "Q", *QUIT)
    quit_run(cfg, vit)
    assert QUIT_TITLE not in keys.frames[2]
    assert "nothing to clear" not in keys.frames[2]


def test_type_rules_box_sits_under_the_header(cfg, GNR, terminal, keys, vit):
    GNR.nvc.set_module_names_to_ramulate(["Linear"])
    entries = cfg.get_module_entries(vit)
    box = [cfg.strip_ansi(line) for line in cfg.render_type_rules_overlay(entries)]
    keys.feed("x", "y", ESC, *QUIT)
    quit_run(cfg, vit)
    frame = keys.frames[2].rstrip("\n").split("\n")
    start = frame.index(box[0])
    assert frame[start - 1] == "" and frame[start + len(box)] == ""
    # the rules as the box shows them, with its keys under them
    assert frame[start : start + len(box) - 1] == box[:-1]
    assert frame[start + len(box) - 1] == "  ↑↓/jk choose · x takes it off · y or Esc to close"
    assert start == 7  # six header lines, then the empty line
    # "y" reached the screen keys, which cleared the status line.
    assert frame[-1].startswith("p/t ramulate")


def test_type_rules_box_stays_while_the_body_scrolls(cfg, GNR, terminal, keys, vit, rows_of):
    GNR.nvc.set_module_names_to_ramulate(["Linear"])
    last = len(rows_of(vit)) - 1
    keys.feed(*["j"] * last, "y", ESC, *QUIT)
    quit_run(cfg, vit)
    frame = keys.frames[last + 1]
    assert TYPES_CLOSE in frame and ".head" in frame and ".patch_embed " not in frame


@pytest.mark.parametrize("opener", ["s", "S"])
def test_save_key_opens_the_save_overlay_on_its_first_option(cfg, terminal, keys, vit, opener):
    keys.feed("s", "j", ESC, opener, *[ESC], *QUIT)
    quit_run(cfg, vit)
    assert SAVE_TITLE in keys.frames[1]
    assert keys.frames[2] != keys.frames[1]  # the pointer moved
    assert keys.frames[4] == keys.frames[1]  # and is back on the first option


def test_type_rules_s_opens_save_and_escape_returns_to_the_screen(cfg, terminal, keys, vit):
    keys.feed("y", "S", ESC, *QUIT)
    quit_run(cfg, vit)
    assert SAVE_TITLE in keys.frames[2]
    assert TYPES_CLOSE not in keys.frames[3] and SAVE_TITLE not in keys.frames[3]


def test_escape_sequences_do_not_open_the_save_overlay(cfg, terminal, keys, vit):
    # Sequences that end in S; Escape and s sent together are two keys.
    keys.feed("\x1b[S", "\x1bOS", "\x1b[1;2S", *QUIT)
    quit_run(cfg, vit)
    assert all(SAVE_TITLE not in frame for frame in keys.frames)


def test_tab_switches_screens_keeping_each_cursor_and_clearing_the_status(cfg, GNR, terminal, keys, vit):
    keys.feed("j", "x", TAB, TAB, "p", *QUIT)
    quit_run(cfg, vit)
    assert "nothing to clear" in keys.frames[2]
    run_frame = keys.frames[3]
    assert ".patch_embed" not in run_frame and "nothing to clear" not in run_frame
    assert "nothing to clear" not in keys.frames[4]
    assert GNR.nvc.get_module_ids_to_ramulate() == [".patch_embed.proj"]


def test_a_refusal_survives_help_and_is_cleared_by_tab(cfg, terminal, keys, vit):
    keys.feed("x", "?", "?", TAB, *QUIT)
    quit_run(cfg, vit)
    assert "nothing to clear" in keys.frames[3]
    assert "nothing to clear" not in keys.frames[4]


def test_type_rules_box_scrolls_to_keep_the_chosen_rule_in_view(cfg, GNR, terminal, keys, vit, frame_rows,
                                                               monkeypatch):
    monkeypatch.setenv("LINES", "20")
    names = [f"T{i:02}" for i in range(30)]
    GNR.nvc.set_module_names_to_ramulate(names)
    presses = ["y", *["j"] * 20, "x", "\x1b[5~", "k"]
    keys.feed(*presses, ESC, *QUIT)
    quit_run(cfg, vit)
    chosen = lambda i: [cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[i]) if "\x1b[7m" in row]
    assert chosen(1) == ["  │ T00 → ramulate  (0)" + " " * 18 + "│"]
    after_j = frame_rows(keys.raw_frames[21])
    assert [cfg.strip_ansi(row).split()[1] for row in after_j if "\x1b[7m" in row] == ["T20"]
    assert "  ^^^^ more above ^^^^" in [cfg.strip_ansi(row) for row in after_j]
    # x takes the chosen rule off; the cursor stays in its place, on the next
    taken = frame_rows(keys.raw_frames[22])
    assert cfg.strip_ansi(taken[-1]) == "  took off the ramulate rule on every T20: 0 modules"
    assert [cfg.strip_ansi(row).split()[1] for row in taken if "\x1b[7m" in row] == ["T21"]
    assert "T20" not in GNR.nvc.get_module_names_to_ramulate() and len(GNR.nvc.get_module_names_to_ramulate()) == 29
    # Page Up moves a page of the box's rules, k one more
    page_up, k = (
        [cfg.strip_ansi(row).split()[1] for row in frame_rows(keys.raw_frames[i]) if "\x1b[7m" in row]
        for i in (23, 24)
    )
    assert int(page_up[0][1:]) < 21 and int(k[0][1:]) == int(page_up[0][1:]) - 1


def pointed(frame):
    """The text after the pointer of an overlay's chosen row (and after the
    column that marks a value other than its default)."""
    (line,) = [line for line in frame.split("\n") if line.lstrip().startswith(("> ", "▸ "))]
    return line.lstrip()[2:].lstrip(" ✎")


@pytest.mark.parametrize("first, last", [("g", "G"), ("\x1b[H", "\x1b[F"), ("\x1b[1~", "\x1b[4~")])
def test_the_jumps_reach_both_ends_of_every_list_overlay(
    cfg, GNR, terminal, keys, tiny_model, monkeypatch, frame_rows, first, last
):
    monkeypatch.setenv("LINES", "14")
    GNR.nvc.set_module_names_to_ramulate([f"T{i:02}" for i in range(12)])
    keys.feed(
        "?", last, first, ESC,  # help: scrolled to its end and back
        "\r", last, first, ESC,  # Overrides of .fc1
        "y", last, first, ESC,  # the type-rules box
        "s", last, first, ESC,  # the save choices
        *QUIT,
    )
    quit_run(cfg, tiny_model)
    frames = keys.frames
    more_above = "^^^^ more above ^^^^"
    assert more_above in frames[2] and "Ctrl-Z" in frames[2] and more_above not in frames[3]
    assert pointed(frames[6]).startswith("nrv_forward_function = ")
    assert pointed(frames[7]).startswith("max_dendrites = ")
    rows = [frame_rows(keys.raw_frames[i]) for i in (10, 11)]
    chosen = [[cfg.strip_ansi(row).split()[1] for row in frame if "\x1b[7m" in row] for frame in rows]
    assert chosen == [["T11"], ["T00"]]
    assert pointed(frames[14]) == "Keep editing" and pointed(frames[15]).startswith("just this run")
