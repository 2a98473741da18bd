"""Whole frames of the Targets and Run settings screens, composed, wrapped and
decoded by a terminal emulator at a fixed size, as a user sees them."""

import pyte
import pytest

COLUMNS, LINES = 100, 30


@pytest.fixture
def terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", str(COLUMNS))
    monkeypatch.setenv("LINES", str(LINES))

    def show(text):
        screen = pyte.Screen(COLUMNS, LINES)
        screen.set_mode(pyte.modes.LNM)
        pyte.ByteStream(screen).feed(("\x1b[2J\x1b[H" + text).encode("utf-8"))
        return [row.rstrip() for row in screen.display]

    return show


def frame(cfg, parts, window_start=0):
    header, body, footer, focus = parts
    text, start = cfg.compose_scrolling_screen(header, body, footer, window_start, focus)
    return cfg.wrap_screen_text_for_terminal(text), start


def last_filled(rows):
    return max(i for i, row in enumerate(rows) if row)


def test_targets_frame(cfg, fresh_nvc, terminal):
    from torch import nn

    model = nn.Sequential(*[nn.Sequential(nn.Linear(4, 4), nn.ReLU()) for _ in range(20)])
    fresh_nvc.set_module_ids_to_ramulate([".3", ".15"])
    fresh_nvc.set_module_names_to_track(["ReLU"])
    cfg.normalize_selection_conflicts()
    entries = cfg.get_module_entries(model)
    resolved = cfg.resolve_entry_modes(entries)
    parts = cfg.render_targets_lines(entries, entries, 45, resolved, {})
    assert entries[45]["id"] == ".15"
    text, start = frame(cfg, parts)
    rows = terminal(text)

    assert rows[0] == "[ Targets │ Run settings ]            [Tab] switch panel    ? help"
    assert len(cfg.strip_ansi(parts[0][0])) == 66
    assert rows[2] == "  ramulate = add dendrites   ·   track = not ramulated"
    assert rows[4].startswith("  ⚠ 18 modules still need a mode") and rows[4][58:] == "[y] type rules (1)"
    assert rows[5] == cfg.HR
    assert rows[6] == "  ^^^^ more above ^^^^"
    selected = [row for row in rows if row.startswith("> ")]
    assert selected == ["> * ██  .15  [Sequential]" + " " * 21 + "mode=ramulate"]
    # the window moved down just far enough: the selected row is its last
    at = rows.index(selected[0])
    assert rows[at - 1] == "    ██    .14.1  [ReLU]" + " " * 23 + "mode=track"
    assert rows[at + 1] == "  vvvv more below vvvv"
    end = last_filled(rows)
    assert rows[end] == "p/t ramulate·track this module   P/T whole type   x clear   h legend   ↑↓/jk move   s start"
    assert rows[end - 1] == ""
    assert rows[end - 2] == cfg.build_budget_line(entries, resolved)
    assert rows[end - 3] == cfg.HR
    assert rows[end - 4] == "  vvvv more below vvvv"
    assert start > 0

    # one row down, from the kept window start: the child inheriting the selected mode comes into view
    parts = cfg.render_targets_lines(entries, entries, 46, resolved, {})
    text, next_start = frame(cfg, parts, start)
    rows = terminal(text)
    assert next_start == start + 1
    child = rows[rows.index("  vvvv more below vvvv") - 1]
    assert child == "> ↳ ██    .15.0  [Linear]" + " " * 21 + "mode=ramulate  (via .15)   params=20"
    assert rows[6] == "  ^^^^ more above ^^^^"


def test_targets_frame_with_type_rules_box_under_the_header(cfg, fresh_nvc, terminal, screens_model):
    fresh_nvc.set_module_names_to_ramulate(["Conv2d"])
    cfg.normalize_selection_conflicts()
    entries = cfg.get_module_entries(screens_model)
    resolved = cfg.resolve_entry_modes(entries)
    header, body, footer, focus = cfg.render_targets_lines(entries, entries[:8], 0, resolved, {})
    box = cfg.render_type_rules_overlay(entries)
    text, _ = frame(cfg, (header + [""] + box + [""], body, footer, focus))
    rows = terminal(text)
    assert rows[6] == ""
    assert rows[7:11] == ["  ┌─ Type rules " + "─" * 25 + "┐",
                          "  │ Conv2d → ramulate  (3)" + " " * 15 + "│",
                          "  └" + "─" * 38 + "┘",
                          "  y or Esc to close"]
    assert rows[11] == "" and rows[12].startswith(">   ██  .stem  [Conv2d]")


def test_run_settings_frame(cfg, terminal):
    buckets = [item["bucket"] for item in cfg.build_run_items({}) if item["type"] == "bucket"]
    assert buckets
    items = cfg.build_run_items({name: True for name in buckets})
    settings = [i for i, item in enumerate(items) if item["type"] == "setting"]
    selected = settings[-1]
    name = items[selected]["name"]
    parts = cfg.render_run_settings_lines(items, selected, name)
    text, start = frame(cfg, parts)
    rows = terminal(text)

    assert rows[0] == "[ Targets │ Run settings ]            [Tab] switch panel    ? help"
    assert rows[2] == "  Run settings — run-wide configuration"
    assert rows[3] == cfg.HR
    value = cfg.format_run_setting_value(name, items[selected]["value"])
    assert any(row.startswith("> " + "  " + name + " = " + value[:40]) for row in rows)
    end = last_filled(rows)
    description = name + " — " + cfg.get_setting_description(name)
    footer_rows = cfg.strip_ansi(cfg.wrap_screen_text_for_terminal(cfg.dim(description))).split("\n")
    assert rows[end - len(footer_rows) + 1:end + 1] == [row.rstrip() for row in footer_rows]
    assert rows[end - len(footer_rows)] == cfg.HR
    # the body takes every row that the header (4), the footer and the mark
    # above leave
    free_rows = LINES - 4 - (len(footer_rows) + 1)
    if len(items) > free_rows:
        assert "  ^^^^ more above ^^^^" in rows
        assert end + 1 == LINES
