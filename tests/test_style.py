"""Colour and style spans that every screen line is made of."""

import pytest

ESC = "\x1b"


@pytest.mark.parametrize(
    "color, rgb",
    [
        ("00A5A5", "0;165;165"),
        ("8A95A0", "138;149;160"),
        ("FD4D00", "253;77;0"),
        ("D9A441", "217;164;65"),
        ("E8EEEC", "232;238;236"),
        ("000000", "0;0;0"),
        ("d9a441", "217;164;65"),
        ("D9A441FF", "217;164;65"),
    ],
)
def test_color_text_components(cfg, color, rgb):
    assert cfg.color_text("ab", color) == f"{ESC}[38;2;{rgb}mab{ESC}[0m"


def test_module_colours_render(cfg):
    assert cfg.color_text("x", cfg.COLOR_RAMULATE) == f"{ESC}[38;2;0;165;165mx{ESC}[0m"


@pytest.mark.parametrize("color", ["#D9A441", "D9A4", "ZZ0000", "1234"])
def test_color_text_rejects_non_hex(cfg, color):
    with pytest.raises(ValueError):
        cfg.color_text("x", color)


def test_color_text_rejects_non_text_colour(cfg):
    with pytest.raises(TypeError):
        cfg.color_text("x", 0xD9A441)


def test_spans_of_empty_text_keep_both_codes(cfg):
    assert cfg.dim("") == f"{ESC}[90m{ESC}[0m"
    assert cfg._ansi("", "1") == f"{ESC}[1m{ESC}[0m"
    assert cfg.color_text("", "000000") == f"{ESC}[38;2;0;0;0m{ESC}[0m"
    assert cfg.make_inverted_text("") == f"{ESC}[7m{ESC}[0m"


def test_spans_take_display_form_of_numbers(cfg):
    assert cfg._ansi(5, 90) == f"{ESC}[90m5{ESC}[0m"
    assert cfg.color_text(12, "000000").endswith("m12\x1b[0m")
    assert cfg.make_color_square("00A5A5") == cfg.color_text("█", "00A5A5")


def test_strip_ansi_removes_only_style_codes(cfg):
    line = cfg.color_text("a", "00A5A5") + cfg.dim("b") + f"{ESC}[mc" + cfg.make_inverted_text("d")
    assert cfg.strip_ansi(line) == "abcd"
    screen = f"{ESC}[2J{ESC}[H{ESC}[?1049h"
    assert cfg.strip_ansi(screen) == screen


@pytest.mark.parametrize(
    "text, index, expected",
    [
        ("abc", 1, f"a{ESC}[7mb{ESC}[0mc"),
        ("abc", 3, f"abc{ESC}[7m {ESC}[0m"),
        ("abc", 9, f"abc{ESC}[7m {ESC}[0m"),
        ("abc", -2, f"{ESC}[7ma{ESC}[0mbc"),
        ("", 0, f"{ESC}[7m {ESC}[0m"),
        ("", 4, f"{ESC}[7m {ESC}[0m"),
        ("héllo", 1, f"h{ESC}[7mé{ESC}[0mllo"),
    ],
)
def test_render_text_with_cursor(cfg, text, index, expected):
    assert cfg.render_text_with_cursor(text, index) == expected


def test_docstrings(cfg):
    assert cfg.color_text.__doc__ == "Render text in an ANSI truecolor foreground."
    assert cfg.dim.__doc__ == "Render text dimmed."
    assert cfg.strip_ansi.__doc__ is None
