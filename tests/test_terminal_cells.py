"""Widths in terminal cells: text is measured cluster by cluster, as
wcwidth's iter_graphemes cuts it and its width measures each cluster
(selectors, skin tones, flags, joined emoji, marks and conjuncts, Hangul
jamo)."""

import subprocess
import sys

import pytest


def measured_cells(cfg, text):
    """The cells the module measures for "xy" + `text`. The wrapper gives a
    line back whole exactly when its visible text fits the window; "xy"
    makes it two sequences at least, so a line that does not fit is cut."""
    line = "xy" + text
    return next(width for width in range(1, 2 * len(line) + 1) if cfg.wrap_ansi_line_on_words(line, width) == [line])


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("❤️ ☺️ ✔️ 1️ ©️", id="emoji selector widens its base"),
        pytest.param("⌚︎ ⌚ a︎", id="text selector narrows a wide base"),
        pytest.param("👍🏽 👍🏻 a🏽", id="skin tone after an emoji adds nothing"),
        pytest.param("🇩🇪 🇸", id="a flag and a lone indicator"),
        pytest.param("🇩🇪🇸🇩🇪", id="indicators pair in order"),
        pytest.param("👨‍👩‍👧 🧑‍ a‍b", id="zero-width joiner"),
        pytest.param("का कि क्त क्‍ष", id="spacing marks and conjuncts"),
        pytest.param("\u0bbe a\u0bbe", id="spacing mark without a base"),
        pytest.param("中\u094d a", id="a virama joins the blank after it"),
        pytest.param("䷀䷿", id="hexagrams"),
        pytest.param("\u1100\u1161\u11a8 \ud7b0\u11ff", id="hangul jamo"),
        pytest.param("e\u0301 中 Ａ", id="combining mark, wide and fullwidth"),
        pytest.param("①±", id="ambiguous characters take one cell"),
        pytest.param("─█→·—", id="box and arrow glyphs"),
        pytest.param("ŁŻǅ", id="below U+0300 only"),
    ],
)
def test_text_is_measured_cluster_by_cluster(cfg, grapheme_rule, text):
    assert measured_cells(cfg, text) == grapheme_rule.cells("xy" + text)


@pytest.mark.parametrize(
    "text, cells",
    [
        # a joiner ends its cluster: the letter after it is a cluster of its own
        ("a\u200db", 2),
        # a virama does not join the blank after it
        ("中\u094d a", 4),
        ("x\u0e01\u0e33", 3),
        ("\u1100\uac00", 4),
        ("a\U0001f3fd", 3),
        ("\x1b[2J", 4),
    ],
)
def test_cells_of_clusters(cfg, text, cells):
    assert measured_cells(cfg, text) == 2 + cells


def test_generated_texts_are_measured_cluster_by_cluster(cfg, grapheme_rule, sequence_texts):
    wrong = [(text, measured_cells(cfg, text), grapheme_rule.cells("xy" + text)) for text in sequence_texts]
    assert [case for case in wrong if case[1] != case[2]] == []


def test_without_wcwidth_only_text_below_u0300_can_be_measured():
    # no second rule stands in for the library: the first measure that
    # needs it fails with the host's import error
    code = """
import sys
sys.modules["wcwidth"] = None
import ramulatedai.configure_ramulatedai as cfg
assert cfg.wrap_ansi_line_on_words("plain text", 5) == ["plain", "text"]
try:
    cfg.wrap_ansi_line_on_words("中文", 1)
except ImportError as error:
    print("ImportError:", error)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError:") and "wcwidth" in done.stdout
