"""Frames fit the terminal: width measuring, word wrapping and row counts."""

import os

import pytest

GREY = "\x1b[90m"
RESET = "\x1b[0m"


@pytest.mark.parametrize(
    "line, width, rows",
    [
        ("aaaa bbbb", 4, ["aaaa", "bbbb"]),
        ("aaa bbbb", 4, ["aaa", "bbbb"]),
        ("abcdefghij", 4, ["abcd", "efgh", "ij"]),
        ("a b c d e f", 3, ["a", "b", "c", "d", "e f"]),
        ("   abc def", 5, ["abc", "def"]),
        (" " * 12, 5, [" " * 12]),
        # a line that fits is kept whole, leading blanks and codes included
        ("  ab" + GREY + "cd" + RESET, 6, ["  ab" + GREY + "cd" + RESET]),
        # at width 0 (or below) nothing is wrapped
        ("aaaa bbbb cccc", 0, ["aaaa bbbb cccc"]),
        ("aaaa bbbb cccc", -3, ["aaaa bbbb cccc"]),
        # codes before the first visible character of a row are not printed
        (GREY + "hello world" + RESET, 5, ["hello", "world" + RESET]),
        # codes after the last visible character of a row stay with it
        ("ab" + GREY + "cd" + RESET + " ef", 5, ["ab" + GREY + "cd" + RESET, "ef"]),
        ("ab " + GREY + "cd" + RESET + " ef", 5, ["ab", "cd" + RESET + " ef"]),
        # other escape sequences are visible text and may be cut
        ("\x1b[2J\x1b[H", 4, ["\x1b[2J", "\x1b[H"]),
        # characters, not bytes: box glyphs are one column each
        ("─" * 7, 3, ["───", "───", "─"]),
        # white space other than the blank is not a break point; trailing white space is dropped
        ("ab\tcd ef", 5, ["ab\tcd", "ef"]),
        ("abcd \t x", 5, ["abcd", "\t x"]),
    ],
)
def test_wrap_line_on_words(cfg, line, width, rows):
    assert cfg.wrap_ansi_line_on_words(line, width) == rows


def test_wrapped_rows_never_exceed_width_and_keep_the_words(cfg):
    line = "  " + cfg.color_text("alpha", "00A5A5") + " beta gamma-delta-epsilon " + cfg.dim("zeta") + " eta"
    for width in range(1, 30):
        rows = cfg.wrap_ansi_line_on_words(line, width)
        assert all(len(cfg.strip_ansi(row)) <= width for row in rows)
        joined = "".join(cfg.strip_ansi(row).replace(" ", "") for row in rows)
        assert joined == cfg.strip_ansi(line).replace(" ", "")


@pytest.mark.parametrize(
    "lines, width, count",
    [
        (["", "abc", GREY + RESET], 2, 4),
        ([], 5, 0),
        (["abc def g"], 5, 2),
        (["      abcdef"], 5, 3),
        (["abcdef", "", "x"], 0, 3),
        (["abcdef"], 6, 1),
        (["abcdefg"], 6, 2),
    ],
)
def test_visual_line_count(cfg, lines, width, count):
    assert cfg.get_visual_line_count(lines, width) == count


def test_count_and_wrap_differ_as_measured(cfg):
    # the count breaks at every width boundary, the wrapper at blanks
    assert cfg.get_visual_line_count(["abc defg h"], 5) == 2
    assert len(cfg.wrap_ansi_line_on_words("abc defg h", 5)) == 3
    assert cfg.get_visual_line_count(["      abcdef"], 5) == 3
    assert len(cfg.wrap_ansi_line_on_words("      abcdef", 5)) == 2


@pytest.fixture
def columns(monkeypatch):
    def set_columns(n):
        monkeypatch.setenv("COLUMNS", str(n))
        monkeypatch.setenv("LINES", "40")

    return set_columns


@pytest.mark.parametrize("text", ["x\n", "", "\n\n", "a\n\nb", "ab\rcd"])
def test_screen_text_that_fits_comes_back_unchanged(cfg, columns, text):
    columns(30)
    assert cfg.wrap_screen_text_for_terminal(text) == text


def test_screen_text_wraps_each_line_to_the_environment_width(cfg, columns):
    columns(5)
    text = "aaaa bbbb\n\n" + GREY + "hello world" + RESET + "\n"
    assert cfg.wrap_screen_text_for_terminal(text) == "aaaa\nbbbb\n\nhello\nworld" + RESET + "\n"


def test_terminal_size_honours_environment_and_falls_back(cfg, monkeypatch):
    monkeypatch.setenv("COLUMNS", "30")
    monkeypatch.setenv("LINES", "12")
    size = cfg.terminal_size()
    assert (size.columns, size.lines) == (30, 12)
    # asked anew at every call
    monkeypatch.setenv("COLUMNS", "31")
    assert cfg.terminal_size().columns == 31
    # without the variables and without a terminal on standard output
    monkeypatch.delenv("COLUMNS")
    monkeypatch.delenv("LINES")
    read_end, write_end = os.pipe()
    saved = os.dup(1)
    try:
        os.dup2(write_end, 1)
        size = cfg.terminal_size()
    finally:
        os.dup2(saved, 1)
        for fd in (saved, read_end, write_end):
            os.close(fd)
    assert (size.columns, size.lines) == (120, 40)
