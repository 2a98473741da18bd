"""Tab bar, mode verbs, mode blocks and the five-column target marker."""

import pytest


def test_tab_bar_lights_targets(cfg):
    assert cfg.render_tab_bar("targets") == (
        "[ " + cfg.color_text("Targets", "D9A441") + " │ Run settings ]" + " " * 12
        + cfg.dim("[Tab] switch panel    ? help")
    )
    assert "\x1b[38;2;217;164;65mTargets\x1b[0m" in cfg.render_tab_bar("targets")


@pytest.mark.parametrize("screen", ["run", "Targets", "", None])
def test_tab_bar_lights_run_settings_for_any_other_screen(cfg, screen):
    assert cfg.render_tab_bar(screen) == (
        "[ Targets │ " + cfg.color_text("Run settings", cfg.COLOR_ACCENT) + " ]" + " " * 12
        + cfg.dim("[Tab] switch panel    ? help")
    )


def test_tab_bar_is_66_columns(cfg):
    for screen in ("targets", "run"):
        assert len(cfg.strip_ansi(cfg.render_tab_bar(screen))) == 66


@pytest.mark.parametrize(
    "mode, verb", [("ramulated", "ramulate"), ("tracked", "track"), ("typed", "typed"), (None, "None")]
)
def test_mode_verb(cfg, mode, verb):
    assert cfg.mode_verb(mode) == verb


@pytest.mark.parametrize(
    "mode, rgb", [("ramulated", "0;165;165"), ("tracked", "138;149;160"), (None, "0;0;0"), ("other", "0;0;0")]
)
def test_make_block(cfg, mode, rgb):
    assert cfg.make_block(mode) == f"\x1b[38;2;{rgb}m██\x1b[0m"


def entry(in_replaced=False, direct_param_count=0):
    return {"in_replaced": in_replaced, "direct_param_count": direct_param_count}


def record(eff=None, source=None):
    return {"eff": eff, "source": source, "origin_id": ".a", "overridden": None}


MARKER_CASES = [
    # inside a replaced root: blank whatever its mode or parameters
    (entry(True, 10), record("ramulated", "id"), "     ", None),
    (entry(True, 0), record(), "     ", None),
    (entry(False, 0), record(), "     ", None),
    (entry(False, 5), record(), "! ██ ", None),
    (entry(False, 5), record("ramulated", "inherited"), "↳ ██ ", "ramulated"),
    (entry(False, 0), record("tracked", "id"), "* ██ ", "tracked"),
    (entry(False, 3), record("ramulated", "type"), "  ██ ", "ramulated"),
]


@pytest.mark.parametrize("ent, rec, plain, block_mode", MARKER_CASES)
def test_target_marker(cfg, ent, rec, plain, block_mode):
    display, plain_out = cfg.make_target_marker(ent, rec)
    assert plain_out == plain
    assert cfg.strip_ansi(display) == plain
    assert len(plain) == 5
    if block_mode is not None:
        assert display == plain[:2] + cfg.make_block(block_mode) + " "


def test_attention_marker_has_two_spans(cfg):
    display, _ = cfg.make_target_marker(entry(False, 1), record())
    att = cfg.COLOR_ATTENTION
    assert display == cfg.color_text("!", att) + " " + cfg.color_text("██", att) + " "


def test_inherited_marker_wins_over_an_own_rule(cfg):
    rec = record("tracked", "inherited")
    rec["overridden"] = {"mode": "ramulated", "source": "id"}
    display, plain = cfg.make_target_marker(entry(False, 4), rec)
    assert plain == "↳ ██ "
    assert display == "↳ " + cfg.make_block("tracked") + " "


def test_marker_missing_field_is_a_key_error(cfg):
    with pytest.raises(KeyError):
        cfg.make_target_marker({"direct_param_count": 1}, record())
    with pytest.raises(KeyError):
        cfg.make_target_marker(entry(), {"eff": "ramulated"})


def test_markers_of_resolved_torch_modules(cfg, fresh_nvc):
    import torch
    model = torch.nn.Sequential(
        torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.ReLU()),
        torch.nn.Linear(2, 2),
        torch.nn.Conv1d(1, 1, 1),
        torch.nn.ReLU(),
    )
    fresh_nvc.set_module_ids_to_ramulate([".0"])
    fresh_nvc.set_module_names_to_track(["Linear"])
    entries = cfg.get_module_entries(model)
    modes = cfg.resolve_entry_modes(entries)
    plain = {e["id"]: cfg.make_target_marker(e, modes[e["id"]])[1] for e in entries}
    assert plain == {
        ".0": "* ██ ",
        ".0.0": "↳ ██ ",
        ".0.1": "↳ ██ ",
        ".1": "  ██ ",
        ".2": "! ██ ",
        ".3": "     ",
    }
