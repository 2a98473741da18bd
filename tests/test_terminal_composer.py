"""The scrolling composer keeps the selected row in view and the footer on screen."""

import pytest

HEADER = ["h1", "h2", "h3", "h4"]
FOOTER = ["f1", "f2", "f3"]
BODY = [f"row {i}" for i in range(100)]


@pytest.fixture
def terminal(monkeypatch):
    def size(lines, columns=80):
        monkeypatch.setenv("COLUMNS", str(columns))
        monkeypatch.setenv("LINES", str(lines))

    size(40)
    return size


def frame(cfg, body, start, end, header=HEADER, footer=FOOTER):
    lines = list(header)
    if start > 0:
        lines.append(cfg.dim("  ^^^^ more above ^^^^"))
    lines += body[start:end]
    if end < len(body):
        lines.append(cfg.dim("  vvvv more below vvvv"))
    return "\n".join(lines + list(footer))


@pytest.mark.parametrize(
    "body, window_start, focus, start, end",
    [
        # 40 - 7 = 33 free rows: 31 for a window with both marks, 32 with one
        (BODY, 0, (50, 51), 20, 51),
        (BODY, 23, (10, 11), 10, 41),
        (BODY, 90, (99, 100), 68, 100),  # at the end: no mark below, its row taken
        (BODY, 30, (40, 42), 30, 61),  # focus inside: the window stays
        (BODY[:35], 80, (5, 6), 3, 35),  # shrunk body: pulled up to fill
        (BODY[:33], 15, (3, 4), 0, 33),  # fits in every free row: whole, no marks
        (BODY[:20], 15, (3, 4), 0, 20),  # fits: whole, whatever the start
        (BODY[:20], 15, None, 0, 20),
        (BODY, -5, None, 0, 32),  # at the top: no mark above, its row taken
        (BODY, 200, None, 68, 100),
        (BODY, 10, (500, 501), 10, 41),  # focus past the end is disregarded
        (BODY, 10, (-3, 1), 0, 32),
    ],
)
def test_window_follows_focus(cfg, terminal, body, window_start, focus, start, end):
    text, returned = cfg.compose_scrolling_screen(HEADER, body, FOOTER, window_start, focus)
    assert returned == start
    assert text == frame(cfg, body, start, end)


def test_small_terminal_shows_one_body_line(cfg, terminal):
    terminal(10)
    text, start = cfg.compose_scrolling_screen(HEADER, BODY, FOOTER, 0, (7, 8))
    assert start == 7
    assert text == frame(cfg, BODY, 7, 8)


def test_wrapped_rows_count_against_the_budget(cfg, terminal):
    # 20 columns: a 45-character line takes 3 rows; header and footer 1 row each
    terminal(9, columns=20)  # 9 - 2 = 7 free rows, 5 for a window with both marks
    body = ["a" * 45 for _ in range(6)]
    header, footer = ["h"], ["f"]
    text, start = cfg.compose_scrolling_screen(header, body, footer, 0, (2, 4))
    # the two focus lines need 6 rows: the window starts at the focus and
    # holds its first line, the one with the cursor
    assert start == 2
    assert text == frame(cfg, body, 2, 3, header, footer)


def test_single_tall_focus_line_is_shown_alone(cfg, terminal):
    terminal(11, columns=10)  # 11 - 2 = 9 free rows
    body = ["short", "x" * 95, "short"]
    text, start = cfg.compose_scrolling_screen(["h"], body, ["f"], 0, focus=(1, 2))
    assert start == 1
    assert text == frame(cfg, body, 1, 2, ["h"], ["f"])


def test_long_header_and_footer_shrink_the_budget(cfg, terminal):
    terminal(20, columns=10)
    header = ["x" * 25]  # 3 rows
    footer = ["", "y" * 11]  # 1 + 2 rows; 20 - 6 = 14 free rows, one for the mark below
    text, start = cfg.compose_scrolling_screen(header, BODY, footer, 0, (0, 1))
    assert start == 0
    assert text == frame(cfg, BODY, 0, 13, header, footer)


def test_empty_body(cfg, terminal):
    assert cfg.compose_scrolling_screen(HEADER, [], FOOTER, 4, (0, 1)) == ("\n".join(HEADER + FOOTER), 0)
    assert cfg.compose_scrolling_screen([], [], [], 0) == ("", 0)


def test_focus_must_be_a_pair(cfg, terminal):
    with pytest.raises(ValueError):
        cfg.compose_scrolling_screen(HEADER, BODY, FOOTER, 0, (1, 2, 3))
    with pytest.raises(ValueError):
        cfg.compose_scrolling_screen(HEADER, BODY, FOOTER, 0, (1,))
    with pytest.raises(TypeError):
        cfg.compose_scrolling_screen(HEADER, None, FOOTER, 0)


def test_keyword_arguments(cfg, terminal):
    text, start = cfg.compose_scrolling_screen(
        header_lines=["h"], body_lines=["b"], footer_lines=["f"], window_start=0
    )
    assert (text, start) == ("h\nb\nf", 0)


def test_frames_are_sized_by_the_module_size_query(cfg, terminal, monkeypatch):
    # A host that rebinds the module's size query is seen by the composer and
    # by the frame wrapper, whatever the environment says.
    terminal(40, columns=80)
    monkeypatch.setattr(cfg, "terminal_size", lambda: __import__("os").terminal_size((20, 12)))
    text, start = cfg.compose_scrolling_screen(HEADER, BODY, FOOTER, 0, (50, 51))
    # 12 - 7 = 5 free rows: three lines between the two marks
    assert start == 48
    assert text == frame(cfg, BODY, start, start + 3)
    assert cfg.wrap_screen_text_for_terminal("alpha beta gamma delta epsilon") == "alpha beta gamma\ndelta epsilon"
