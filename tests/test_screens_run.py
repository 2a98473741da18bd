"""The Run settings screen: bucket, setting and divider rows, the hints that
tell how Enter edits a value, the described setting and the focus."""

import pytest

LONG_LIST = list(range(100, 160))


def rows():
    return [
        {"type": "bucket", "bucket": "Training", "is_expanded": False, "count": 3},
        {"type": "bucket", "bucket": "Dendrites", "is_expanded": True, "count": 6},
        {"type": "setting", "bucket": "Dendrites", "name": "switch_mode", "value": 1},
        {"type": "setting", "bucket": "Dendrites", "name": "learn_dendrites_live", "value": True},
        {"type": "divider", "bucket": "Dendrites"},
        {"type": "setting", "bucket": "Dendrites", "name": "max_dendrites", "value": 5},
        {"type": "setting", "bucket": "Dendrites", "name": "improvement_threshold", "value": 0.0001},
        {"type": "setting", "bucket": "Dendrites", "name": "input_dimensions", "value": LONG_LIST},
        {"type": "setting", "bucket": "Dendrites", "name": "verbose", "value": "<unavailable>"},
    ]


HINTS = "→ expand · ← collapse   Enter edit   h describe   ↑↓/jk move   Tab switch panel   s start"


def test_rows_header_and_footer(cfg):
    header, body, footer, focus = cfg.render_run_settings_lines(rows(), 0, "")
    cursor = cfg.color_text("> ", "E8EEEC")
    acc = lambda t: cfg.color_text(t, cfg.COLOR_ACCENT)
    value = cfg.format_run_setting_value
    assert header == [cfg.render_tab_bar("run"), "", cfg.dim("  Run settings — run-wide configuration"), cfg.HR]
    assert body == [
        cursor + acc("▸") + " " + "Training" + " " + cfg.dim("(3)"),
        "  " + acc("▾") + " " + "Dendrites" + " " + cfg.dim("(6)"),
        "  " + "  " + "switch_mode" + " = " + value("switch_mode", 1) + cfg.dim("  (Enter cycles)"),
        "  " + "  " + "learn_dendrites_live" + " = " + value("learn_dendrites_live", True)
        + cfg.dim("  (Enter toggles)"),
        "     " + cfg.dim("─ rarely changed ─"),
        "  " + "  " + "max_dendrites" + " = " + value("max_dendrites", 5),
        "  " + "  " + "improvement_threshold" + " = " + value("improvement_threshold", 0.0001),
        "  " + "  " + "input_dimensions" + " = " + value("input_dimensions", LONG_LIST),
        "  " + "  " + "verbose" + " = " + value("verbose", "<unavailable>"),
    ]
    assert footer == [cfg.HR, cfg.dim(HINTS)]
    assert focus == (0, 1)


def test_switch_mode_reads_by_name(cfg, GNR):
    body = cfg.render_run_settings_lines(rows(), 2, "")[1]
    assert cfg.strip_ansi(body[2]) == "> " + "  switch_mode = DOING_HISTORY  (Enter cycles)"


def test_long_value_is_neither_cut_nor_padded(cfg):
    body = cfg.render_run_settings_lines(rows(), -1, "")[1]
    shown = cfg.strip_ansi(body[7])
    assert shown == "    input_dimensions = " + cfg.format_run_setting_value("input_dimensions", LONG_LIST)
    assert len(shown) > 120


@pytest.mark.parametrize("name, value, hint", [
    ("switch_mode", True, "  (Enter cycles)"),          # options are asked first
    ("nrv_forward_function", "relu", "  (Enter cycles)"),
    ("verbose", False, "  (Enter toggles)"),
    ("max_dendrites", 1, ""),
    ("candidate_weight_init_multiplier", 1.0, ""),
    ("input_dimensions", [1, 2], ""),
])
def test_hint_tells_how_enter_edits(cfg, name, value, hint):
    item = {"type": "setting", "bucket": "B", "name": name, "value": value}
    line = cfg.render_run_settings_lines([item], 5, "")[1][0]
    expected_hint = cfg.dim(hint) if hint else ""
    assert line == "    " + name + " = " + cfg.format_run_setting_value(name, value) + expected_hint


@pytest.mark.parametrize("selected", [-3, 9, 40])
def test_index_matching_no_row_marks_nothing_but_keeps_focus(cfg, selected):
    header, body, footer, focus = cfg.render_run_settings_lines(rows(), selected, "")
    assert focus == (selected, selected + 1)
    assert not any(line.startswith(cfg.color_text("> ", "E8EEEC")) for line in body)
    assert all(cfg.strip_ansi(line).startswith("  ") for line in body)


def test_selected_divider_shows_no_cursor(cfg):
    header, body, footer, focus = cfg.render_run_settings_lines(rows(), 4, "")
    assert body[4] == "     " + cfg.dim("─ rarely changed ─")
    assert focus == (4, 5)


def test_no_rows(cfg):
    parts = cfg.render_run_settings_lines(items=[], selected_index=0, describe_name="")
    assert parts[1] == [] and len(parts[0]) == 4 and len(parts[2]) == 2 and parts[3] == (0, 1)


@pytest.mark.parametrize("name", ["switch_mode", "no_such_setting_here"])
def test_described_setting_replaces_key_hints(cfg, name):
    footer = cfg.render_run_settings_lines(rows(), 0, name)[2]
    assert footer == [cfg.HR, cfg.dim(name + " — " + cfg.get_setting_description(name))]


def test_row_without_its_fields_fails(cfg):
    with pytest.raises(KeyError):
        cfg.render_run_settings_lines([{"type": "bucket", "bucket": "B", "count": 1}], 0, "")
    with pytest.raises(KeyError):
        cfg.render_run_settings_lines([{"bucket": "B"}], 0, "")
