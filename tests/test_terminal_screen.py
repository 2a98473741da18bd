"""Alternate screen sequences and static overlay frames."""

import io
import types

import pytest


def test_alternate_screen_sequences(cfg, capsys):
    assert cfg.enter_alternate_screen() is None
    assert capsys.readouterr().out == "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H"
    assert cfg.exit_alternate_screen() is None
    assert capsys.readouterr().out == "\x1b[?25h\x1b[?1049l"
    # no memory of the state: each call writes its text again
    cfg.exit_alternate_screen()
    cfg.exit_alternate_screen()
    assert capsys.readouterr().out == "\x1b[?25h\x1b[?1049l" * 2


def test_alternate_screen_writes_through_module_sys(cfg, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(cfg, "sys", types.SimpleNamespace(stdout=out))
    cfg.enter_alternate_screen()
    cfg.exit_alternate_screen()
    assert out.getvalue() == "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H\x1b[?25h\x1b[?1049l"


def test_screen_functions_take_no_arguments(cfg):
    with pytest.raises(TypeError):
        cfg.enter_alternate_screen(1)
    with pytest.raises(TypeError):
        cfg.exit_alternate_screen(None)


def test_static_overlay_joins_lines(cfg):
    assert cfg.render_static_overlay([]) == ""
    assert cfg.render_static_overlay(["only"]) == "only"
    assert cfg.render_static_overlay(lines=["", cfg.dim("a"), "b"]) == "\n" + cfg.dim("a") + "\nb"


def test_static_overlay_rejects_non_text(cfg):
    with pytest.raises(TypeError):
        cfg.render_static_overlay(["a", 1])
    with pytest.raises(TypeError):
        cfg.render_static_overlay(None)


COMPOSER_DOC = (
    "Join a header + windowed body + footer into one screen string.\n\n"
    "    Body rows may wrap to more than one terminal row, so the window is measured\n"
    "    in *rendered* rows (after wrapping), not logical lines — otherwise a narrow\n"
    "    terminal pushes the footer and budget line off-screen.\n"
    "    "
)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("read_single_key", "Read one keypress, including arrow keys, from stdin.\n\n"
         "    Ctrl-C raises KeyboardInterrupt so the caller can exit cleanly.\n    "),
        ("enter_alternate_screen", "Switch terminal to alternate screen buffer for the interactive UI."),
        ("exit_alternate_screen", "Return terminal to the normal screen buffer."),
        ("compose_scrolling_screen", COMPOSER_DOC),
        ("get_visual_line_count", "Count rendered terminal rows, including wrapped long lines."),
        ("render_tab_bar", "The `[ Targets | Run settings ]` tab bar with the active screen lit."),
        ("mode_verb", "Present-tense verb form of a resolved mode for user-facing display."),
        ("terminal_size", None),
        ("wrap_ansi_line_on_words", None),
        ("wrap_screen_text_for_terminal", None),
        ("render_static_overlay", None),
        ("make_target_marker", None),
        ("make_block", None),
        ("is_up_key", None),
        ("is_select_key", None),
    ],
)
def test_docstrings(cfg, name, doc):
    assert getattr(cfg, name).__doc__ == doc
