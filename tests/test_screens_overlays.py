"""The help, legend, quit, save and Overrides overlays as the user reads them."""

import pytest

NEAR_WHITE = "E8EEEC"


# Help, legend, quit --------------------------------------------------------


def test_fixed_overlays_are_new_lists_each_call(cfg):
    for render, size in [(cfg.render_help_overlay, None), (cfg.render_legend_overlay, 25),
                         (cfg.render_quit_overlay, 9)]:
        first, second = render(), render()
        assert first == second and first is not second
        assert size is None or len(first) == size


def test_help_overlay(cfg):
    lines = cfg.render_help_overlay()
    assert lines[:4] == ["", "  " + cfg.color_text("Keys", NEAR_WHITE), "", cfg.dim("  Targets screen")]
    assert lines[-2:] == ["", cfg.color_text("  ? or Esc to close", cfg.COLOR_ACCENT)]
    # sections: a dimmed title after an empty line; the modes come last
    titles = [cfg.strip_ansi(lines[i + 1]).strip() for i, line in enumerate(lines[:-2]) if line == "" and i >= 2]
    assert titles[:3] == ["Targets screen", "Run settings screen", "Everywhere"]
    assert titles[-1] == "Modes" and "Editors" in titles and "Any time" in titles
    modes = lines.index(cfg.dim("  Modes"))
    assert lines[modes + 1] == "   " + cfg.color_text("ramulate", cfg.COLOR_RAMULATE) + " = dendrites are added here during training"
    assert lines[modes + 2] == ("   " + cfg.color_text("track", cfg.COLOR_TRACK)
                                + "     = no dendrites, the parameters are just counted")
    # every key line: three spaces, the key in ten columns, what it does from column 14
    keys = [line for line in lines[:modes] if line.startswith("   ") and "\x1b" not in line]
    for line in keys:
        assert line[13] != " " and line[12] == " " and line[3] != " ", line
    assert "   p / t     ramulate / track this module" in keys
    assert "   → / ←     expand / collapse a module that will be restructured (↯)" in keys
    named = {line[3:13].strip() for line in keys}
    # the keys of the screens, the overlays, the editors and the signals
    for key in ("p / t", "P / T", "x", "y", "h", "Enter", "↑↓ / jk", "PgUp/PgDn", "Tab", "s", "q", "?",
                "Esc / x", "? / Esc", "h / Esc", "y / Esc", "n / Esc", "← / →", "Bksp/Del", "Space", "Esc",
                "Ctrl-C", "Ctrl-Z"):
        assert key in named, key


def test_legend_overlay(cfg):
    lines = cfg.render_legend_overlay()
    rmul = cfg.color_text("██", cfg.COLOR_RAMULATE)
    att = cfg.color_text("██", cfg.COLOR_ATTENTION)
    assert lines[:4] == ["", "  " + cfg.color_text("Targets legend", NEAR_WHITE), "", cfg.dim("  Mode blocks")]
    assert lines[4] == ("   " + rmul + "        " + cfg.color_text("ramulate", cfg.COLOR_RAMULATE)
                        + " — dendrites are added here during training")
    assert lines[5] == ("   " + cfg.color_text("██", cfg.COLOR_TRACK) + "        "
                        + cfg.color_text("track", cfg.COLOR_TRACK) + " — no dendrites, the parameters are just counted")
    assert lines[7] == cfg.dim("  Marker prefixes")
    assert lines[8:12] == [
        "   * " + rmul + "     mode set directly on this module (by id)",
        "     " + rmul + "     set by type name — every module of this class",
        "   ↳ " + rmul + "     inherited from an ancestor; applies to the whole subtree",
        "   ! " + att + "     has parameters but no mode — needs attention",
    ]
    assert lines[12:15] == ["   ↯         will be restructured for NRV before training;",
                            "             target the modules inside it by type (P/T), not by id",
                            "   (none)    structural container with no parameters of its own"]
    assert lines[16] == cfg.dim("  Which mode wins  (highest priority first)")
    assert lines[17:23] == [
        "   1. inherited — a mode on an ancestor applies to its whole",
        "      subtree; a mode set directly on a descendant is ignored",
        "      while the ancestor's mode is in effect",
        "   2. by id — a mode set on this exact module",
        "   3. by type — a mode set on the module's class name",
        "   So: inherited  >  by id  >  by type.",
    ]
    assert lines[23:] == ["", cfg.color_text("  h or Esc to close", cfg.COLOR_ACCENT)]
    assert lines[6] == lines[15] == ""
    assert cfg.render_legend_overlay.__doc__ == "Describe the Targets-screen markers and colours."


def test_quit_overlay(cfg):
    assert cfg.render_quit_overlay() == [
        "", "", "",
        "  " + cfg.color_text("Quit without configuring?", NEAR_WHITE),
        "",
        cfg.dim("  Training will not start. Re-run to configure again, or set"),
        cfg.dim("  configuration_confirmed=True to skip this screen."),
        "",
        "  " + cfg.color_text("[y] quit", cfg.COLOR_ATTENTION) + "     " + cfg.dim("[n] keep configuring"),
    ]
    assert cfg.render_help_overlay.__doc__ is None and cfg.render_quit_overlay.__doc__ is None


# Save overlay ----------------------------------------------------------------


def layers(cfg, count):
    """A model of `count` linear layers with no rules: every layer is unset."""
    from torch import nn

    model = nn.Sequential(*[nn.Linear(2, 2) for _ in range(count)])
    entries = cfg.get_module_entries(model)
    return entries, cfg.resolve_entry_modes(entries)


HINT = "  ↑↓/jk move · Enter choose · Esc / x back to editing"


def test_save_overlay_with_one_unset_module(cfg):
    entries, resolved = layers(cfg, 1)
    white = lambda t: cfg.color_text(t, NEAR_WHITE)
    assert cfg.render_save_overlay(entries, resolved, 0, "cfg.json") == [
        "", "  " + white("Save configuration"), "",
        cfg.color_text("  ⚠  1 module has parameters but no mode", cfg.COLOR_ATTENTION),
        "",
        "      " + cfg.dim(".0   [Linear]"),
        "",
        cfg.dim("  These parameters get no dendrites and are not tracked. Usually a mistake."),
        "",
        white("  ▸ ") + white("Keep editing"),
        "    " + cfg.dim("Start anyway — I know these 1 have no mode"),
        "", "", cfg.dim(HINT),
    ]


@pytest.mark.parametrize("count, size, more", [(2, 15, None), (5, 18, None), (6, 19, "(+1 more)"),
                                               (9, 19, "(+4 more)")])
def test_save_overlay_lists_at_most_five_unset_modules(cfg, count, size, more):
    entries, resolved = layers(cfg, count)
    lines = cfg.render_save_overlay(entries, resolved, 1, "cfg.json")
    assert len(lines) == size
    assert lines[3] == cfg.color_text(f"  ⚠  {count} modules have parameters but no mode", cfg.COLOR_ATTENTION)
    listed = [line for line in lines if line.startswith("      ") and "[Linear]" in line]
    assert listed == ["      " + cfg.dim(f".{i}   [Linear]") for i in range(min(count, 5))]
    more_lines = [line for line in lines if "more)" in line]
    assert more_lines == (["      " + cfg.dim(more)] if more else [])
    white = lambda t: cfg.color_text(t, NEAR_WHITE)
    assert lines[-5:-3] == ["    " + cfg.dim("Keep editing"),
                            white("  ▸ ") + white(f"Start anyway — I know these {count} have no mode")]


def test_unset_modules_follow_the_module_tree(cfg, fresh_nvc):
    from torch import nn

    model = nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 2), nn.ReLU()), nn.Linear(2, 2))
    fresh_nvc.set_module_ids_to_ramulate([".0"])
    entries = cfg.get_module_entries(model)
    lines = cfg.render_save_overlay(entries, cfg.resolve_entry_modes(entries), 0, "x")
    listed = [cfg.strip_ansi(line).strip() for line in lines if "[Linear]" in line]
    assert listed == [".1.0   [Linear]", ".2   [Linear]"]


def test_save_overlay_without_unset_modules(cfg, fresh_nvc, screens_model):
    fresh_nvc.set_module_ids_to_ramulate([".stem", ".body", ".head"])
    entries = cfg.get_module_entries(screens_model)
    resolved = cfg.resolve_entry_modes(entries)
    white = lambda t: cfg.color_text(t, NEAR_WHITE)
    lines = cfg.render_save_overlay(entries, resolved, 2, "runs/NRV/NRV_config.json")
    assert lines == [
        "", "  " + white("Save configuration"), "",
        cfg.dim("  Start training with this configuration:"),
        "",
        "    " + "just this run" + cfg.dim("  — don't touch my saved config"),
        "    " + "and save it as default"
        + cfg.dim("  — write it to runs/NRV/NRV_config.json, skip this screen next time"),
        white("  ▸ ") + white("Keep editing"),
        "", "", cfg.dim(HINT),
    ]
    first = cfg.render_save_overlay(entries, resolved, 0, "cfg.json")[5]
    assert first == white("  ▸ ") + white("just this run") + cfg.dim("  — don't touch my saved config")


@pytest.mark.parametrize("count", [0, 3])
@pytest.mark.parametrize("selected", [-1, 3, "0"])
def test_save_index_matching_no_option_marks_nothing(cfg, count, selected):
    entries, resolved = layers(cfg, count)
    lines = cfg.render_save_overlay(entries, resolved, selected, "cfg.json")
    options = lines[-5:-3] if count else lines[-6:-3]
    assert all(line.startswith("    ") for line in options)
    assert not any("▸" in line for line in lines)


# Overrides overlay -----------------------------------------------------------


def overrides(cfg, scope, selected=0, run=None, saved=None, describe=""):
    return cfg.render_overrides_overlay(scope, selected, run or {}, saved or {}, describe)


def test_overrides_overlay_rows_tell_where_each_value_comes_from(cfg, fresh_nvc):
    scope = {"kind": "id", "scope_key": ".layer1.0.conv1"}
    run = {".layer1.0.conv1": {"max_dendrites": 5, "nrv_forward_function": "tanh"}}
    saved = {".layer1.0.conv1": {"learn_dendrites_live": True, "max_dendrites": 2}, "Linear": {"max_dendrites": 9}}
    lines = overrides(cfg, scope, 1, run, saved)
    value = cfg.format_run_setting_value
    here, run_settings = cfg.dim("(overridden here)"), cfg.dim("(from run settings)")
    assert list(cfg.CUSTOMIZABLE_SETTING_NAMES) == ["max_dendrites", "candidate_weight_init_multiplier",
                                                    "learn_dendrites_live", "input_dimensions",
                                                    "nrv_forward_function"]
    assert lines == [
        cfg.render_tab_bar("targets"),
        "",
        "  " + cfg.color_text("Overrides — .layer1.0.conv1", cfg.COLOR_ACCENT),
        cfg.HR,
        "",
        # the same value as run-wide still counts as overridden; this run's value wins over the saved one
        "  " + "max_dendrites = " + value("max_dendrites", 5) + "  " + here,
        cfg.color_text("> ", NEAR_WHITE) + "candidate_weight_init_multiplier = "
        + value("candidate_weight_init_multiplier", fresh_nvc.get_candidate_weight_init_multiplier()) + "  "
        + run_settings,
        "  " + "learn_dendrites_live = " + value("learn_dendrites_live", True) + "  " + here,
        "  " + "input_dimensions = " + value("input_dimensions", [-1, 0, -1, -1]) + "  " + run_settings,
        "  " + "nrv_forward_function = tanh" + "  " + here,
        "",
        cfg.dim("Enter edit · h describe · ↑↓/jk move · Esc / x close"),
    ]


def test_overrides_overlay_for_a_type_scope(cfg):
    lines = overrides(cfg, {"kind": "type", "scope_key": "Linear"}, selected=99)
    assert lines[2] == "  " + cfg.color_text("Overrides — every Linear", cfg.COLOR_ACCENT)
    rows = lines[5:-2]
    assert len(rows) == 5 and all(line.startswith("  ") and "(from run settings)" in line for line in rows)


def test_overrides_overlay_without_customizable_settings(cfg, monkeypatch):
    monkeypatch.setattr(cfg, "CUSTOMIZABLE_SETTING_NAMES", [])
    lines = overrides(cfg, {"kind": "id", "scope_key": ".a"})
    assert len(lines) == 8
    assert lines[5:] == ["  " + cfg.dim("No per-target settings are customizable in this build."), "",
                         cfg.dim("Enter edit · h describe · ↑↓/jk move · Esc / x close")]


@pytest.mark.parametrize("name", ["max_dendrites", "not_customizable_anywhere"])
def test_overrides_footer_describes_a_setting(cfg, name):
    lines = overrides(cfg, {"kind": "id", "scope_key": ".a"}, describe=name)
    assert lines[-1] == cfg.dim(name + " — " + cfg.get_setting_description(name))


def test_overrides_overlay_needs_a_whole_scope(cfg):
    with pytest.raises(KeyError):
        overrides(cfg, {"scope_key": ".a"})
    with pytest.raises(KeyError):
        overrides(cfg, {"kind": "id"})
