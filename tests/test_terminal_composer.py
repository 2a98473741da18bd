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
        # budget 40 - 7 - 5 = 28 rows
        (BODY, 0, (50, 51), 23, 51),
        (BODY, 23, (10, 11), 10, 38),
        (BODY, 90, (99, 100), 72, 100),
        (BODY, 30, (40, 42), 30, 58),  # focus inside: the window stays
        (BODY[:30], 80, (5, 6), 2, 30),  # shrunk body: pulled up to fill
        (BODY[:20], 15, (3, 4), 0, 20),  # fits: whole, whatever the start
        (BODY[:20], 15, None, 0, 20),
        (BODY, -5, None, 0, 28),
        (BODY, 200, None, 72, 100),
        (BODY, 10, (500, 501), 10, 38),  # focus past the end is disregarded
        (BODY, 10, (-3, 1), 0, 28),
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
    terminal(11, columns=20)  # budget 11 - 2 - 5 = 4
    body = ["a" * 45 for _ in range(6)]
    header, footer = ["h"], ["f"]
    text, start = cfg.compose_scrolling_screen(header, body, footer, 0, (2, 4))
    # the two focus lines need 6 rows: the window ends at the focus end and
    # holds only its second line
    assert start == 3
    assert text == frame(cfg, body, 3, 4, header, footer)


def test_single_tall_focus_line_is_shown_alone(cfg, terminal):
    terminal(11, columns=10)  # budget 4
    body = ["short", "x" * 95, "short"]
    text, start = cfg.compose_scrolling_screen(["h"], body, ["f"], 0, focus=(1, 2))
    assert start == 1
    assert text == frame(cfg, body, 1, 2, ["h"], ["f"])


def test_long_header_and_footer_shrink_the_budget(cfg, terminal):
    terminal(20, columns=10)
    header = ["x" * 25]  # 3 rows
    footer = ["", "y" * 11]  # 1 + 2 rows; budget 20 - 6 - 5 = 9
    text, start = cfg.compose_scrolling_screen(header, BODY, footer, 0, (0, 1))
    assert start == 0
    assert text == frame(cfg, BODY, 0, 9, header, footer)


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
    assert text == frame(cfg, BODY, start, start + 1)
    assert cfg.wrap_screen_text_for_terminal("alpha beta gamma delta epsilon") == "alpha beta gamma\ndelta epsilon"
