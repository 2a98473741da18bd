"""How a frame reaches the terminal and what a row keeps when the window is
narrow: each frame one write inside a synchronized update, drawn over the
last one; rows cut with "…" where an id keeps its end, and the selected
row shown whole in the footer; NO_COLOR writes no colour code."""

import re

import pyte
import pytest
from wcwidth import wcswidth

BEGIN, END = "\x1b[?2026h", "\x1b[?2026l"
COLOUR = re.compile(r"\x1b\[(38;2;[0-9;]*|90)m")


def holder(names, make=None):
    from torch import nn

    module = nn.Module()
    for name in names:
        module.add_module(name, make() if make else nn.Linear(2, 2))
    return module


def screen_of(frame, columns, lines):
    screen = pyte.Screen(columns, lines)
    pyte.ByteStream(screen).feed(frame.encode("utf-8"))
    return [row.rstrip() for row in screen.display]


@pytest.fixture
def window(monkeypatch):
    def size(columns, lines):
        monkeypatch.setenv("COLUMNS", str(columns))
        monkeypatch.setenv("LINES", str(lines))

    return size


def quit_run(cfg, model, keys):
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)


def test_each_frame_is_one_write_in_a_synchronized_update(cfg, terminal, keys, monkeypatch, vit):
    writes = []
    real_write = terminal.stdout.write

    def write(text):
        writes.append(text)
        return real_write(text)

    monkeypatch.setattr(terminal.stdout, "write", write)
    keys.feed("j", "?", "\x1b", "\t", "\r", "j", "\r", "\x1b", "q", "y")
    quit_run(cfg, vit, keys)
    frames = [text for text in writes if BEGIN in text]
    # every frame, the editor's among them, and nothing else between two keys
    assert len(frames) == len(keys.raw_frames)
    for text in frames:
        assert text.startswith(BEGIN) and text.endswith(END) and text.count(BEGIN) == 1
        # drawn over the last frame: from the top row, erasing as it goes
        assert "\x1b[2J" not in text and text.startswith(BEGIN + "\x1b[1;1H")
    for raw in keys.raw_frames:
        assert raw.count(BEGIN) == 1


def test_a_frame_replaces_a_longer_one_whole(cfg, terminal, keys, window, vit):
    # the help is taller than the Targets screen's rows that follow it: what
    # the new frame does not write is erased
    window(80, 24)
    keys.feed("?", "\x1b", "q", "y")
    quit_run(cfg, vit, keys)
    screen = screen_of("".join(keys.raw_frames[1:3]), 80, 24)
    assert screen[0].startswith("[ Targets │ Run settings ]")
    assert not any("Esc to close" in row for row in screen)


LONG = "a_module_whose_name_runs_on_and_on_past_the_window_edge"
WIDE = "".join(chr(0x4E00 + k) for k in range(30))


@pytest.mark.parametrize(
    "name, columns, cut",
    [
        ("fc", 60, False),
        (LONG, 160, False),
        (LONG, 60, True),
        (LONG, 40, True),
        (WIDE, 40, True),
    ],
    ids=["short", "wide window", "60 columns", "40 columns", "wide characters"],
)
def test_a_cut_row_keeps_the_end_of_its_id_and_shows_it_whole_below(cfg, terminal, keys, window, name, columns,
                                                                     cut):
    window(columns, 20)
    keys.feed("q", "y")
    quit_run(cfg, holder(["x", name]), keys)
    screen = screen_of(keys.raw_frames[0], columns, 20)
    assert all(wcswidth(row) <= columns for row in screen)
    [row] = [row for row in screen if row.startswith("  ! ██ ") and name[-6:] in row]
    if cut:
        kept = re.search(r"…(\S+)", row).group(1)
        assert name.endswith(kept) and len(kept) >= 6
        assert "." + name not in row
    else:
        assert "." + name in row
    # the cursor is on .x, whose row is never cut: no detail line; then on
    # the long row, whose detail line under the rule holds the whole id
    keys.feed("j", "q", "y")
    quit_run(cfg, holder(["x", name]), keys)
    screen = screen_of(keys.raw_frames[-2], columns, 20)
    rule = max(i for i, row in enumerate(screen) if "row 2 of 2" in row)
    detail = "".join(row.strip() for row in screen[rule + 2 : rule + 6])
    assert (("." + name) in detail) == cut
    if cut:
        assert "[Linear]" in detail and "params=6" in detail


def test_replaced_root_rows_stay_aligned_and_say_one_module(cfg, terminal, keys, window, vit):
    window(60, 20)
    keys.feed("q", "y")
    quit_run(cfg, vit, keys)
    screen = screen_of(keys.raw_frames[0], 60, 20)
    [first] = [i for i, row in enumerate(screen) if row.startswith("  ↯ ")]
    assert screen[first + 1].startswith("      └ 1 module below")
    assert screen[first + 1].endswith("[→ expand]")
    assert all(wcswidth(row) <= 60 for row in screen)


def test_no_color_writes_no_colour_code_but_keeps_inverse_video(cfg, terminal, keys, monkeypatch, vit):
    monkeypatch.setenv("NO_COLOR", "1")
    # the Targets screen, the help, the save overlay, the Run settings screen
    # and the scalar editor of max_dendrites
    keys.feed("y", "\x1b", "?", "\x1b", "s", "\x1b", "\t", "\r", "j", "\r", "\x1b", "q", "y")
    quit_run(cfg, vit, keys)
    out = terminal.output()
    assert not COLOUR.search(out)
    assert "\x1b[7m" in keys.raw_frames[-3]  # the editor's cursor
    assert "> " in keys.frames[0] and "needs a mode" in keys.frames[0]
    # colour codes are made again once the run is over
    assert cfg.dim("x") == "\x1b[90mx\x1b[0m"


@pytest.mark.parametrize("value", ["", None])
def test_empty_or_unset_no_color_keeps_colours(cfg, terminal, keys, monkeypatch, vit, value):
    if value is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", value)
    keys.feed("q", "y")
    quit_run(cfg, vit, keys)
    assert COLOUR.search(keys.raw_frames[0])
