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
        # widths in terminal cells: wide characters take two, combining marks none
        ("ab 中文", 5, ["ab", "中文"]),
        ("中文中文 中文", 5, ["中文", "中文", "中文"]),
        ("e😀😀", 4, ["e😀", "😀"]),
        ("e\u0301" * 3 + " x", 5, ["e\u0301" * 3 + " x"]),
        # a wide character is never cut in half at the window's edge
        ("中文中文中", 5, ["中文", "中文", "中"]),
        # a combining mark stays with its character
        ("e\u0301" * 3, 2, ["e\u0301" * 2, "e\u0301"]),
        # a character wider than the window takes a row of its own
        ("中文", 1, ["中", "文"]),
        # widths of sequences: an emoji selector widens its base to two cells
        ("❤️❤️ ❤️", 4, ["❤️❤️", "❤️"]),
        ("❤️❤️❤️", 3, ["❤️", "❤️", "❤️"]),
        # Hangul vowel and final jamo take no cells, hexagrams two
        ("\u1100\u1161\u11a8\u1100\u1161\u11a8 \u1100\u1161\u11a8", 4,
         ["\u1100\u1161\u11a8\u1100\u1161\u11a8", "\u1100\u1161\u11a8"]),
        ("䷀䷀ ䷀", 4, ["䷀䷀", "䷀"]),
        # a row is cut only between sequences
        ("a🇩🇪", 2, ["a", "🇩🇪"]),
        ("a👍🏽", 2, ["a", "👍🏽"]),
        ("aका", 2, ["a", "का"]),
        ("a👨\u200d👩\u200d👧", 2, ["a", "👨\u200d👩\u200d👧"]),
        # a sequence wider than the window takes a row of its own
        ("🇩🇪❤️", 1, ["🇩🇪", "❤️"]),
        # a virama ends its cluster: the blank after it is a break
        ("ab中\u094d cd", 4, ["ab中\u094d", "cd"]),
        # a row is cut only between grapheme clusters
        ("xกำ", 2, ["x", "กำ"]),
        ("x\u1100가", 2, ["x", "\u1100가"]),
        ("xa🏽", 2, ["x", "a🏽"]),
    ],
)
def test_wrap_line_on_words(cfg, line, width, rows):
    assert cfg.wrap_ansi_line_on_words(line, width) == rows


@pytest.mark.parametrize(
    "words, narrowest",
    [
        (["alpha", "beta", "gamma-delta-epsilon", "zeta", "eta"], 1),
        # down to two cells, the width of the widest character
        (["配置", "中文字符", "e😀x", "cafe\u0301", "ｆｕｌｌ"], 2),
    ],
)
def test_wrapped_rows_never_exceed_width_and_keep_the_words(cfg, grapheme_rule, words, narrowest):
    first, second, third, fourth, fifth = words
    line = "  " + cfg.color_text(first, "00A5A5") + f" {second} {third} " + cfg.dim(fourth) + f" {fifth}"
    for width in range(narrowest, 30):
        rows = cfg.wrap_ansi_line_on_words(line, width)
        assert all(grapheme_rule.cells(cfg.strip_ansi(row)) <= width for row in rows)
        joined = "".join(cfg.strip_ansi(row).replace(" ", "") for row in rows)
        assert joined == cfg.strip_ansi(line).replace(" ", "")


def test_rows_of_generated_texts_fit_and_are_cut_only_between_clusters(cfg, grapheme_rule, sequence_texts):
    wrong = []
    for words in zip(sequence_texts[::3], sequence_texts[1::3], sequence_texts[2::3]):
        text = " ".join(words)
        boundaries = set(grapheme_rule.boundaries(text))
        for width in range(1, 25):
            rows = cfg.wrap_ansi_line_on_words(text, width)
            at = 0
            for row in rows:
                at = text.index(row, at)
                lone_cluster = grapheme_rule.clusters(row) == [row]
                if at not in boundaries or at + len(row) not in boundaries:
                    wrong.append(("cut inside a cluster", text, width, row))
                if grapheme_rule.cells(row) > width and not lone_cluster:
                    wrong.append(("too wide", text, width, row))
                at += len(row)
            if "".join(rows).replace(" ", "") != text.replace(" ", ""):
                wrong.append(("text lost", text, width, rows))
    assert wrong == []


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
        # in cells: a wide character that does not fit on a row starts the next
        (["中文中"], 3, 3),
        (["ab中", "e\u0301" * 4], 4, 2),
        # in sequences: a flag, a selector and its base, a skin tone and its
        # base stay on one row
        (["a❤️"], 2, 2),
        (["❤️❤️❤️"], 4, 2),
        (["🇩🇪"], 1, 1),
        (["a🇩🇪👍🏽"], 3, 2),
        (["\u1100\u1161\u11a8" * 2], 4, 1),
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
