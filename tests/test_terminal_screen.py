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
