"""Run-wide settings edited from the Run settings screen of a whole
configuration run, driven in-process with scripted keys."""

import json

import pytest
import torch

from ramulatedai.globals_ramulatedai import NRVConfig

LEFT, RIGHT, BACKSPACE, ESC, ENTER = "\x1b[D", "\x1b[C", "\x7f", "\x1b", "\r"
JUST_THIS_RUN = ["s", ENTER]


@pytest.mark.parametrize(
    "name, edit, expected",
    [
        ("learn_dendrites_live", [], True),
        ("switch_mode", [], NRVConfig.DOING_FIXED_SWITCH),
        ("nrv_forward_function", [], torch.relu),
        ("max_dendrites", [BACKSPACE, "1", "2", ENTER], 12),
        ("candidate_weight_init_multiplier", [BACKSPACE] * 4 + list("2e-3") + [ENTER], 0.002),
        ("input_dimensions", [BACKSPACE, RIGHT, RIGHT, RIGHT, RIGHT, ENTER], [0, -1, -1]),
        ("input_dimensions", [RIGHT] * 4 + [ENTER, "7", ENTER, RIGHT, RIGHT, " "], [-1, 0, -1, -1, 7]),
    ],
)
def test_a_run_wide_setting_edited_on_the_run_settings_screen(
    cfg, fresh_nvc, keys, tiny_model, run_setting_keys, name, edit, expected
):
    keys.feed(*run_setting_keys(name), ENTER, *edit, *JUST_THIS_RUN)
    assert cfg.set_ramulation_targets(tiny_model) is None
    value = getattr(fresh_nvc, "get_" + name)()
    assert value == expected and type(value) is type(expected)
    assert fresh_nvc.get_configuration_confirmed() is True
    with open(fresh_nvc.get_run_config_path()) as handle:
        written = json.load(handle)[name]
    assert written == getattr(expected, "__name__", expected)


def test_the_editor_frame_replaces_the_screen_and_a_refused_value_reaches_the_status_line(
    cfg, fresh_nvc, keys, tiny_model, run_setting_keys
):
    path = run_setting_keys("max_dendrites")
    keys.feed(*path, ENTER, "x", ENTER, "z", ESC, *JUST_THIS_RUN)
    cfg.set_ramulation_targets(tiny_model)
    opened = keys.frames[len(path) + 1]
    assert "Edit max_dendrites" in opened and "5" in opened and "Enter save · Esc cancel" in opened
    assert "Run settings" not in opened
    typed = keys.frames[len(path) + 2]
    assert "  5x" in typed
    # the editor stays open on the text, saying what is wanted
    message = "Invalid value for max_dendrites: a whole number is wanted, such as 5"
    after = keys.frames[len(path) + 3]
    assert "Edit max_dendrites" in after and "  5x" in after and "  " + message in after.splitlines()
    # the next key clears it
    assert "  5xz" in keys.frames[len(path) + 4] and message not in keys.frames[len(path) + 4]
    assert fresh_nvc.get_max_dendrites() == 5


def test_the_list_editor_shows_a_refused_entry_while_it_stays_open(
    cfg, fresh_nvc, keys, tiny_model, run_setting_keys
):
    path = run_setting_keys("input_dimensions")
    keys.feed(*path, ENTER, RIGHT, RIGHT, RIGHT, RIGHT, ENTER, "x", ENTER, LEFT, ESC, ESC, *JUST_THIS_RUN)
    cfg.set_ramulation_targets(tiny_model)
    message = "Invalid list entry: a whole number is wanted, such as -1"
    refused = keys.frames[len(path) + 8]
    assert "Edit input_dimensions" in refused and message in refused
    assert message not in keys.frames[len(path) + 9]
    assert fresh_nvc.get_input_dimensions() == [-1, 0, -1, -1]
