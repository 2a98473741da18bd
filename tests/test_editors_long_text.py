"""Long text in the inline editors: a paste handled key by key, with a
frame after every key as the run draws it, costs each key and each frame
what it shows, and the frame shows the part of the text around the cursor
that fits the window."""

import sys

import pytest

PASTE = "1234567890" * 10_000  # 100 KB, as a paste arrives: one key per character
LEFT, HOME, END = "\x1b[D", "\x1b[H", "\x1b[F"
CUT = "…"


class Frames:
    """What the editor frames wrote, one frame at a time."""

    def __init__(self, capsys):
        self.capsys = capsys
        self.frames = []

    def draw(self, cfg, state):
        cfg._render_editor_frame(state)
        self.frames.append(self.capsys.readouterr().out)
        return self.frames[-1]


@pytest.fixture
def small_window(monkeypatch, capsys):
    monkeypatch.setenv("COLUMNS", "40")
    monkeypatch.setenv("LINES", "12")
    return Frames(capsys)


@pytest.fixture
def shown_rows(cfg, frame_rows):
    """The visible rows of an editor frame."""

    def rows(frame):
        return [cfg.strip_ansi(row) for row in frame_rows(frame)]

    return rows


def paste(cfg, handle, state, text, out):
    """Each character of `text` as its own key, a frame drawn after each;
    no frame may write more than a window's worth."""
    for character in text:
        assert handle(state, character, {}) == (False, "")
        written = len(out.draw(cfg, state))
        assert written < 2000, f"a frame wrote {written} characters"
        out.frames.clear()


def test_a_100_kb_paste_into_the_scalar_editor_costs_each_key_a_window(cfg, small_window):
    state = cfg._new_scalar_editor("max_dendrites", 5, None)
    paste(cfg, cfg._handle_scalar_editor, state, PASTE, small_window)
    assert state["input_buffer"] == "5" + PASTE and state["cursor_index"] == len(PASTE) + 1
    # a whole number of 100,001 digits is too long, and stays to be put right
    assert cfg._handle_scalar_editor(state, "\r", {}) == (
        False,
        "Invalid value for max_dendrites: the number is too long: a whole number of at most 4300 digits is wanted",
    )
    assert state["input_buffer"] == "5" + PASTE


def test_a_100_kb_paste_into_a_list_entry_costs_each_key_a_window(cfg, small_window):
    state = cfg._new_list_editor("module_names_to_not_save", [".a"], None)
    for key in ("\x1b[C", "\r"):
        cfg._handle_list_editor(state, key, {})
    paste(cfg, cfg._handle_list_editor, state, PASTE, small_window)
    assert cfg._handle_list_editor(state, "\r", {}) == (False, "")
    assert state["values"] == [".a", PASTE] and state["selected_index"] == 1


@pytest.mark.parametrize("kind", ["scalar", "list"])
@pytest.mark.parametrize("moves", [[], [HOME], [LEFT] * 3, [HOME] + ["\x1b[C"] * 300, [HOME, END]])
def test_the_frame_fits_40_by_12_and_shows_the_cursor(cfg, small_window, shown_rows, kind, moves):
    text = "".join(f"{i:05d}," for i in range(2000))
    if kind == "scalar":
        state = cfg._new_scalar_editor("max_dendrites", text, None)
        handle = cfg._handle_scalar_editor
    else:
        state = cfg._new_list_editor("module_names_to_not_save", ["first", text, "last"], None)
        handle = cfg._handle_list_editor
        for key in ("\x1b[C", "\r"):
            handle(state, key, {})
    for key in moves:
        handle(state, key, {})
    frame = small_window.draw(cfg, state)
    rows = shown_rows(frame)
    assert len(rows) <= 11 and all(len(row) <= 40 for row in rows)
    body = rows[2 : rows.index("", 2)]  # between the title's blank line and the hint's
    # the character under the cursor is drawn inverted, the text around it plain
    cursor = state["cursor_index"]
    under = text[cursor] if cursor < len(text) else " "
    assert cfg.make_inverted_text(under) in frame
    seen = "".join(row[2:].rstrip(CUT) for row in body)
    around = text[max(0, cursor - 10) : cursor]
    assert around in seen
    # the marks say where text is cut off
    first_shown = seen.startswith(text[:10]) if kind == "scalar" else "first" in body[0]
    last_shown = seen.rstrip().endswith(text[-10:]) if kind == "scalar" else "Save list and return" in body[-1]
    assert body[0].startswith(CUT) != first_shown
    assert body[-1].endswith(CUT) != last_shown


def test_rows_keep_their_places_while_the_cursor_moves_along_them(cfg, small_window):
    state = cfg._new_scalar_editor("max_dendrites", "x" * 5000, None)
    for _ in range(100):
        cfg._handle_scalar_editor(state, LEFT, {})
    small_window.draw(cfg, state)
    cfg._handle_scalar_editor(state, LEFT, {})
    small_window.draw(cfg, state)
    before, after = (cfg.strip_ansi(frame) for frame in small_window.frames[-2:])
    assert before == after  # one step left: the text stays, only the cursor moved
    assert small_window.frames[-2] != small_window.frames[-1]


def test_a_short_text_is_drawn_whole_and_wrapped_at_blanks(cfg, small_window, shown_rows, frame_rows):
    state = cfg._new_list_editor("module_names_to_not_save", [".encoder.layer1", ".encoder.layer2", ".head"], None)
    frame = small_window.draw(cfg, state)
    rows = shown_rows(frame)
    # every row of the line under its indent
    assert rows[2:5] == ["  .encoder.layer1 | .encoder.layer2 |", "  .head | Add new entry | Save list and", "  return"]
    assert CUT not in "".join(rows)
    # the selected entry is highlighted on its row
    assert frame_rows(frame)[2].startswith("  " + cfg.make_inverted_text(".encoder.layer1"))


def test_wide_characters_are_never_cut_and_rows_fit(cfg, small_window, shown_rows, grapheme_rule):
    text = "中文e\u0301🇩🇪👍🏽" * 400
    state = cfg._new_scalar_editor("max_dendrites", text, None)
    for _ in range(700):
        cfg._handle_scalar_editor(state, LEFT, {})
    rows = shown_rows(small_window.draw(cfg, state))
    assert all(grapheme_rule.cells(row) <= 40 for row in rows)
    for row in rows[2:-3]:
        inner = row[2:].rstrip(CUT)
        assert inner in text
        start = text.index(inner)
        assert {start, start + len(inner)} <= set(grapheme_rule.boundaries(text))


# --- A paste on a real terminal ---------------------------------------------------

PASTE_HOST = """
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
try:
    set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU()))
finally:
    print("improvement_threshold", repr(GNR.nvc.get_improvement_threshold()))
    print("input_dimensions", GNR.nvc.get_input_dimensions())
"""
# Only against a hang: how fast a paste is taken is held in
# benchmarks/editor_paste.py.
PASTE_DEADLINE = 120.0
# Starting on the Targets screen: the editor of improvement_threshold, its
# text cleared; the editor of input_dimensions, typing a new entry.
TO_THE_NUMBER = ["\t", "\r", "j", "j", "\r", "\x15"]
TO_A_NEW_ENTRY = ["\t", "j", "j", "\r", "j", "\r", *["\x1b[C"] * 4, "\r"]


@pytest.fixture
def paste_host(terminal_child, tmp_path):
    child = terminal_child([sys.executable, "-c", PASTE_HOST], columns=80, rows=24, cwd=str(tmp_path))
    child.wait_for("P/T whole type")
    return child


def test_100_kb_pasted_into_the_number_editor_on_a_terminal_is_taken_whole(paste_host):
    # 1 and 99,990 zeros, times ten to the minus 99,990: one character lost
    # or doubled anywhere changes the number tenfold.
    zeros = 100_000 - 1 - len("e-99990")
    paste_host.press(*TO_THE_NUMBER)
    paste_host.paste(("1" + "0" * zeros + f"e-{zeros}\r").encode())
    paste_host.wait_for("improvement_threshold = 1.0", timeout=PASTE_DEADLINE)
    paste_host.press("q", "y", last=True)
    assert paste_host.wait_exit() == 0
    assert "improvement_threshold 1.0" in paste_host.text()


def test_100_kb_pasted_into_a_list_entry_on_a_terminal_is_taken_before_the_keys_after_it(paste_host):
    paste_host.press(*TO_A_NEW_ENTRY)
    # The entry is refused as too long only once all of it has arrived;
    # the keys after it then clear it, type an entry and save the list.
    paste_host.paste(b"1234567890" * 10_000 + b"\r")
    paste_host.wait_for("the number is too long", timeout=PASTE_DEADLINE)
    paste_host.paste(b"\x157\r\x1b[F\r")
    paste_host.wait_for("input_dimensions = [-1, 0, -1, -1, 7]")
    paste_host.press("q", "y", last=True)
    assert paste_host.wait_exit() == 0
    assert "input_dimensions [-1, 0, -1, -1, 7]" in paste_host.text()


def styled_chars(line):
    """The visible characters of a line with codes, each with the style
    codes open at it (since the last reset)."""
    import re

    out, open_codes, at = [], "", 0
    for code in re.finditer(r"\x1b\[[0-9;]*m", line + "\x1b[m"):
        out.extend((c, open_codes) for c in line[at:code.start()])
        open_codes = "" if code.group() in ("\x1b[0m", "\x1b[m") else open_codes + code.group()
        at = code.end()
    return out


WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda"


@pytest.mark.parametrize("columns", range(12, 61, 3))
def test_every_wrapped_row_carries_the_style_open_where_it_starts(cfg, monkeypatch, capsys, frame_rows, columns):
    # a selected list entry whose highlight runs over several rows, and a
    # message whose colour does
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", "40")
    state = cfg._new_list_editor("xs", [WORDS, "x"], None)
    state["message"] = "the " + WORDS + " end"
    cfg._render_editor_frame(state)
    rows = frame_rows(capsys.readouterr().out)
    whole_line = styled_chars(cfg._format_list_editor_line(state))
    message = styled_chars(cfg.color_text("  " + state["message"], cfg.COLOR_ACCENT))
    field_rows = rows[2 : rows.index("", 3)]
    # the message's rows end the frame, each in the accent colour
    accent = cfg.color_text("", cfg.COLOR_ACCENT)[:-4]
    message_rows = []
    while accent in rows[-1 - len(message_rows)]:
        message_rows.insert(0, rows[-1 - len(message_rows)])
    for wrapped, whole in ((field_rows, whole_line), (message_rows, message)):
        assert len(wrapped) > 1
        # read one after the other, without the blanks at their starts and
        # at the breaks, the rows give the line's characters in its styles
        drawn = [pair for row in wrapped for pair in styled_chars(row)[2:] if pair[0] != " "]
        assert drawn == [pair for pair in whole if pair[0] != " "]
