"""Every screen and overlay in windows of 80x24, 60x20 and 40x12 on a real
pseudo-terminal, read back by a terminal emulator: no row is wider than the
window, every module row takes one line, the cursor's row and its place
("row k of n") stay on screen, and an overlay opens at its head, keeps its
title and its closing hint on one row, and its keys scroll it to its end and
back."""

import re
import sys

import pytest
from wcwidth import wcswidth

SIZES = [(80, 24), (60, 20), (40, 12)]
SGR = re.compile(rb"\x1b\[[0-9;]*m")
ROW = re.compile(rb"\x1b\[(\d+);1H((?:(?!\x1b\[\d+;1H).)*)", re.S)
EXAMPLE = [sys.executable, "examples/configure_vit.py"]
# The Targets rows of the example (replaced roots collapsed).
ROWS = 42


def last_frame_rows(child):
    """{row number: visible text} of the last frame the UI wrote."""
    raw = bytes(child.raw)
    end = raw.rindex(b"\x1b[?2026l")
    start = raw.rindex(b"\x1b[?2026h", 0, end) + len(b"\x1b[?2026h")
    rows = {}
    for match in ROW.finditer(raw[start:end]):
        text = SGR.sub(b"", match.group(2)).replace(b"\x1b[K", b"").replace(b"\x1b[J", b"")
        rows[int(match.group(1))] = text.decode("utf-8", "replace")
    return rows


def start_example(terminal_child, columns, lines):
    child = terminal_child(EXAMPLE, columns=columns, rows=lines)
    child.wait_for(f"row 1 of {ROWS}")
    return child


def quit_ui(child):
    """Ctrl-C, and the run ends as a quit does."""
    child.press("\x03", last=True)
    assert child.wait_exit() == 0


def check_fits(child):
    rows = last_frame_rows(child)
    assert max(rows) <= child.rows
    wide = {n: text for n, text in rows.items() if wcswidth(text) > child.columns}
    assert not wide, wide


def display(child):
    return [line.rstrip() for line in child.screen.display]


def body_rows(child):
    """The rows between the Targets header's rule and the footer's rule."""
    lines = display(child)
    rules = [i for i, line in enumerate(lines) if line.startswith("  ──")]
    return lines[rules[0] + 1 : rules[-1]]


# The front of every body row: the gutter (cursor) and the marker column
# (then a blank, the fold glyph of a top-level row with children, or the id),
# or the second line of a replaced root, or a "more" mark.
BODY_ROW = re.compile(r"^(> |  )(.{4} [ .▸▾]|↯   |    └)|^  (\^\^\^\^|vvvv) more")


@pytest.mark.parametrize("columns, lines", SIZES, ids=[f"{c}x{r}" for c, r in SIZES])
def test_targets_screen_fits_and_keeps_the_cursor_in_view(terminal_child, columns, lines):
    child = start_example(terminal_child, columns, lines)
    check_fits(child)
    screen = display(child)
    assert screen[0].startswith("[ Targets │ Run settings ]")
    assert "s start" in screen[-1]
    for presses, row in ((1, 2), (5, 7), (6, 13)):
        child.press(*["j"] * presses)
        child.wait_for(f"row {row} of {ROWS}")
        check_fits(child)
        rows = body_rows(child)
        assert all(BODY_ROW.match(row) for row in rows), rows
        assert sum(row.startswith("> ") for row in rows) == 1
        # the footer and the budget's figures stay
        assert "s start" in display(child)[-1]
        assert any("137.8K" in line for line in display(child))
    quit_ui(child)


def test_body_takes_every_row_at_80x24(terminal_child):
    # 24 rows: the header (6), the footer (4) and the mark below leave 13
    # rows of the body, and none stays blank
    child = start_example(terminal_child, 80, 24)
    rows = body_rows(child)
    assert len(rows) == 14 and rows[-1] == "  vvvv more below vvvv"
    # the blank lines are the header's two and the footer's one
    assert sum(not line for line in display(child)) == 3
    quit_ui(child)


def scroll_to_end(child, key="j", limit=200):
    """Press `key` until the overlay shows no "more below" mark."""
    for _ in range(limit):
        if "vvvv more below vvvv" not in child.text():
            return
        child.press(key)
        check_fits(child)
    raise AssertionError(f"the overlay did not reach its end:\n{child.text()}")


def scroll_back(child, first, limit=200):
    """Press "k" until the overlay shows its first line and no "more above"
    mark."""
    for _ in range(limit):
        screen = child.text()
        if first in screen and "^^^^ more above ^^^^" not in screen:
            return
        child.press("k")
        check_fits(child)
    raise AssertionError(f"the overlay did not come back to its head:\n{child.text()}")


OVERLAYS = [
    # (keys that open it, its title, the first line of its text, the end of
    # its closing hint, the last line of its text)
    ("?", "Keys", "Targets screen", "? or Esc to close", "resolve)"),
    ("h", "Targets legend", "Mode blocks", "h or Esc to close", "So: inherited  >  by id  >  by type."),
    ("q", "Quit without configuring?", "Training will not start.", "[n] keep configuring",
     "configuration_confirmed=True"),
    ("s", "Save configuration", "parameters but no", "Esc / x back to editing", "Start anyway"),
]


@pytest.mark.parametrize("columns, lines", SIZES, ids=[f"{c}x{r}" for c, r in SIZES])
@pytest.mark.parametrize("opener, title, first, hint, end", OVERLAYS, ids=[o[0] for o in OVERLAYS])
def test_overlay_opens_at_its_head_keeps_its_hint_on_one_row_and_scrolls_both_ways(
    terminal_child, columns, lines, opener, title, first, hint, end
):
    child = start_example(terminal_child, columns, lines)
    child.press(opener)
    child.wait_for(title)
    check_fits(child)
    opened = child.text()
    assert first in opened and "^^^^ more above ^^^^" not in opened, opened
    # the closing hint ends the frame on one row of its own
    assert [line for line in display(child) if line][-1].endswith(hint), opened
    scroll_to_end(child)
    screen = child.text()
    assert title in screen and hint in screen and end in screen
    scroll_back(child, first)
    assert title in child.text()
    quit_ui(child)


def test_help_names_every_key_it_scrolls_through(terminal_child):
    child = start_example(terminal_child, 60, 20)
    child.press("?")
    seen = set()
    for _ in range(60):
        seen.update(display(child))
        if "vvvv more below vvvv" not in child.text():
            break
        child.press("\x1b[6~")
    text = "\n".join(seen)
    for key in ("PgUp/PgDn", "Ctrl-C", "Ctrl-Z", "Esc / x", "Bksp/Del", "Tab", "? / Esc", "y / Esc"):
        assert key in text, key
    child.press("\x1b")
    child.wait_for(f"row 1 of {ROWS}")
    quit_ui(child)


@pytest.mark.parametrize("columns, lines", SIZES, ids=[f"{c}x{r}" for c, r in SIZES])
def test_type_rules_box_and_overrides_fit(terminal_child, columns, lines):
    child = start_example(terminal_child, columns, lines)
    child.press("j", "P", "y")  # a type rule on the Conv2d, then the box
    child.wait_for("y or Esc to close")
    check_fits(child)
    assert any("Conv2d" in line and "ramulate" in line for line in display(child))
    assert "┌─ Type rules" in child.text()
    child.press("\x1b", "\r")  # Overrides of the ramulated Conv2d
    child.wait_for("Overrides")
    check_fits(child)
    assert "Esc / x close" in child.text() or "x close" in child.text()
    screen = display(child)
    assert sum(line.startswith("> ") for line in screen) == 1
    child.press("\x1b", "\t")
    child.wait_for("row 1 of 4")
    check_fits(child)
    quit_ui(child)


def test_window_too_small_says_so(terminal_child):
    child = terminal_child(EXAMPLE, columns=18, rows=5)
    child.wait_for("Window too small")
    check_fits(child)
    quit_ui(child)


# Below 40x12 too, down to the least window: what does not fit gives way in
# its order, and nothing the run needs to go on leaves the screen.
LEAST_SIZES = [(80, 24), (60, 20), (40, 12), (30, 9), (20, 7)]
LONG_TEXTS = {
    # P twice on a restructured row: the refusal is a long status line and
    # the selected row takes two lines.
    "a long status on a restructured row": (["j"] * 5 + ["P", "P"], "Set a mode on this module's children"),
    # h on a setting: its description, some lines long, under the rows.
    "a description on Run settings": (["\t", "\x1b[C", "j", "h"], "max_dendrites — Upper bound"),
}


@pytest.mark.parametrize("columns, lines", LEAST_SIZES, ids=[f"{c}x{r}" for c, r in LEAST_SIZES])
@pytest.mark.parametrize("presses, start", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_a_long_text_under_the_rows_gives_way_to_the_cursor_row(
    cfg, terminal, keys, vit, frame_rows, monkeypatch, columns, lines, presses, start
):
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", str(lines))
    keys.feed(*presses, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(vit)
    rows = [cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[len(presses)])]
    assert len(rows) <= lines
    assert all(wcswidth(row) <= columns for row in rows)
    # The cursor's row shows its first line, with the cursor.
    assert sum(row.startswith("> ") for row in rows) == 1
    # The text keeps its start; where it lost rows, the last one kept ends in "…".
    (first,) = [i for i, row in enumerate(rows) if row.strip().startswith(start.split()[0])]
    text = rows[first:]
    whole = " ".join(row.strip() for row in text)
    if not whole.endswith((".", ")")):
        assert text[-1].endswith("…"), text


# Overrides of a type rule's scope, the cursor on a setting whose row is cut:
# its whole text (a detail of several rows) under the rows, in windows too
# short to hold all of it.
DETAIL_SIZES = [(30, 12), (40, 10)]


@pytest.mark.parametrize("columns, lines", DETAIL_SIZES, ids=[f"{c}x{r}" for c, r in DETAIL_SIZES])
def test_a_shed_overrides_detail_keeps_its_start_and_ends_in_an_ellipsis(
    cfg, terminal, keys, vit, frame_rows, monkeypatch, columns, lines
):
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", str(lines))
    presses = ["j", "P", "y", "\x1b", "\r", "j"]
    keys.feed(*presses, "\x1b", "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(vit)
    rows = [cfg.strip_ansi(row) for row in frame_rows(keys.raw_frames[len(presses)])]
    assert len(rows) <= lines
    assert all(wcswidth(row) <= columns for row in rows)
    (cursor,) = [row for row in rows if row.startswith("> ")]
    assert "…" in cursor
    # The detail's first rows stay, the last of them ending in "…" for the
    # rows it lost, and the closing hint follows, cut to one row.
    (first,) = [i for i, row in enumerate(rows) if row.startswith("  candidate_weight_init")]
    (hint,) = [i for i, row in enumerate(rows) if row.startswith("Enter edit")]
    assert hint == len(rows) - 1 and hint > first, rows
    kept = " ".join(row.strip() for row in rows[first:hint])
    whole = "candidate_weight_init_multiplier = 0.01  (from run settings)"
    assert kept.replace(" ", "") != whole.replace(" ", ""), rows
    assert rows[hint - 1].endswith("…") and whole.replace(" ", "").startswith(kept[:-1].replace(" ", "")), rows
