"""Per-module overrides set in the Overrides overlay of a whole
configuration run, for a module id and for a module type, and saved by the
two save choices into the JSON configuration files."""

import json

import pytest
import torch

ESC, ENTER, BACKSPACE, RIGHT = "\x1b", "\r", "\x7f", "\x1b[C"

# Rows of the overlay, in the order of the customizable settings.
MAX_DENDRITES, MULTIPLIER, LIVE, INPUT_DIMENSIONS, FORWARD = range(5)


def to_row(row):
    return ["j"] * row


def read(path):
    with open(path) as handle:
        return json.load(handle)


def write(path, document):
    path.write_text(json.dumps(document))


def test_the_rows_follow_the_customizable_settings(cfg):
    assert cfg.CUSTOMIZABLE_SETTING_NAMES == [
        "max_dendrites",
        "candidate_weight_init_multiplier",
        "learn_dendrites_live",
        "input_dimensions",
        "nrv_forward_function",
    ]


def test_id_scope_overrides_are_saved_into_the_run_config_by_just_this_run(
    cfg, fresh_nvc, keys, tiny_model, tmp_path
):
    run_config = tmp_path / "run.json"
    write(run_config, {"keep": 1, "module_settings": {"Conv2d": {"max_dendrites": 1}}})
    fresh_nvc.set_run_config_path(str(run_config))
    fresh_nvc.set_nrv_forward_function(torch.tanh)
    keys.feed(
        ENTER,  # .fc1, ramulated by id: the overlay opens on its id scope
        ENTER, BACKSPACE, "9", ENTER,  # scalar editor on max_dendrites
        *to_row(LIVE), ENTER,  # toggles the run-wide False
        *to_row(FORWARD - LIVE), ENTER,  # the option after the run-wide tanh
        "s", ENTER,  # save overlay: just this run
    )
    assert cfg.set_ramulation_targets(tiny_model) is None
    document = read(run_config)
    assert document["keep"] == 1
    assert document["module_settings"] == {
        "Conv2d": {"max_dendrites": 1},
        ".fc1": {"max_dendrites": 9, "learn_dendrites_live": True, "nrv_forward_function": "sigmoid"},
    }
    # the run-wide values are untouched
    assert fresh_nvc.get_max_dendrites() == 5 and fresh_nvc.get_learn_dendrites_live() is False
    assert fresh_nvc.get_nrv_forward_function() is torch.tanh
    assert fresh_nvc.get_configuration_confirmed() is True


def test_type_scope_overrides_are_saved_into_both_files_by_save_as_default(
    cfg, fresh_nvc, keys, tiny_model, tmp_path
):
    run_config, config_file = tmp_path / "run.json", tmp_path / "saved" / "config.json"
    config_file.parent.mkdir()
    write(config_file, {"owner": "me", "module_settings": {"Linear": {"learn_dendrites_live": True}}})
    write(run_config, {"run": "r1"})
    fresh_nvc.set_run_config_path(str(run_config))
    fresh_nvc.set_config_file(str(config_file))
    fresh_nvc.set_module_ids_to_ramulate([])
    fresh_nvc.set_module_ids_to_track([])
    fresh_nvc.set_module_names_to_ramulate(["Linear"])
    keys.feed(
        ENTER,  # .fc1, ramulated by its type: the overlay opens on the type scope
        *to_row(LIVE), ENTER,  # the saved True is shown, so False is stored
        *to_row(INPUT_DIMENSIONS - LIVE), ENTER,  # list editor on [-1, 0, -1, -1]
        RIGHT, RIGHT, RIGHT, RIGHT, ENTER, "5", ENTER,  # append 5 from the add slot
        RIGHT, RIGHT, ENTER,  # the save slot
        "S", "j", ENTER,  # save overlay: and save it as default
    )
    assert cfg.set_ramulation_targets(tiny_model) is None
    expected = {"Linear": {"learn_dendrites_live": False, "input_dimensions": [-1, 0, -1, -1, 5]}}
    saved = read(config_file)
    assert saved["owner"] == "me" and saved["module_settings"] == expected
    this_run = read(run_config)
    assert this_run["run"] == "r1" and this_run["module_settings"] == expected
    assert fresh_nvc.get_input_dimensions() == [-1, 0, -1, -1]


def test_an_id_scope_and_a_type_scope_are_independent(cfg, fresh_nvc, keys, tiny_model, tmp_path):
    fresh_nvc.set_module_ids_to_ramulate([".fc1"])
    fresh_nvc.set_module_ids_to_track([])
    fresh_nvc.set_module_names_to_ramulate(["Linear"])
    keys.feed(
        ENTER, *to_row(LIVE), ENTER, ESC,  # .fc1 by id
        "j", "j", ENTER, *to_row(MULTIPLIER), ENTER, BACKSPACE, "5", ENTER, ESC,  # .fc2 by its type
        "k", "k", ENTER, *to_row(MULTIPLIER), ESC,  # back on .fc1
        "s", ENTER,
    )
    cfg.set_ramulation_targets(tiny_model)
    assert read(fresh_nvc.get_run_config_path())["module_settings"] == {
        ".fc1": {"learn_dendrites_live": True},
        "Linear": {"candidate_weight_init_multiplier": 0.05},
    }
    reopened = keys.frames[-3]
    assert "Overrides — .fc1" in reopened
    assert "candidate_weight_init_multiplier = 0.01  (from run settings)" in reopened
    assert "learn_dendrites_live = True  (overridden here)" in reopened


def test_a_row_that_cannot_be_edited_is_refused_on_the_status_line_after_closing(
    cfg, fresh_nvc, keys, tiny_model, monkeypatch
):
    def broken():
        raise RuntimeError("no value")

    monkeypatch.setattr(fresh_nvc, "get_max_dendrites", broken)
    keys.feed(ENTER, ENTER, "x", "j", "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(tiny_model)
    assert "max_dendrites cannot be edited here." not in keys.frames[2]
    assert "  max_dendrites cannot be edited here." in keys.frames[3].splitlines()
    assert "max_dendrites cannot be edited here." not in keys.frames[4]


@pytest.mark.parametrize(
    "run_wide, presses, stored",
    [
        (torch.sigmoid, 1, "relu"),
        (torch.relu, 1, "tanh"),
        (torch.relu, 2, "sigmoid"),
        (torch.tanh, 3, "tanh"),
    ],
)
def test_the_forward_function_cycles_on_from_the_one_shown(
    cfg, fresh_nvc, keys, tiny_model, run_wide, presses, stored
):
    fresh_nvc.set_nrv_forward_function(run_wide)
    keys.feed(ENTER, *to_row(FORWARD), *[ENTER] * presses, ESC, "s", ENTER)
    cfg.set_ramulation_targets(tiny_model)
    overridden = read(fresh_nvc.get_run_config_path())["module_settings"][".fc1"]
    assert overridden == {"nrv_forward_function": stored}


def test_switch_mode_overrides_cycle_through_the_four_values_and_wrap(
    cfg, fresh_nvc, keys, tiny_model, monkeypatch
):
    monkeypatch.setattr(cfg, "CUSTOMIZABLE_SETTING_NAMES", ["switch_mode"])
    keys.feed(ENTER, *[ENTER] * 3, "s", ENTER)
    cfg.set_ramulation_targets(tiny_model)
    # from the run-wide DOING_HISTORY: fixed, none, then every time
    overridden = read(fresh_nvc.get_run_config_path())["module_settings"][".fc1"]
    assert overridden == {"switch_mode": fresh_nvc.DOING_SWITCH_EVERY_TIME}


# The keys of the Overrides overlay, as its last line names them.
HINT = "Enter edit · Del/Bksp back to the run setting · h describe · ↑↓/jk move · Esc / x close"


@pytest.mark.parametrize(
    "overlay_keys, described",
    [
        (["h"], "max_dendrites"),
        (["h", "h"], None),
        (["h", "j", "h"], "candidate_weight_init_multiplier"),
        (["h", "j"], None),
        (["h", "k"], None),
        (["h", "\x1b[D", "\x1b[C", "\t", "?", "q"], "max_dendrites"),
    ],
)
def test_h_describes_the_pointed_row_and_moves_hide_it(cfg, keys, tiny_model, overlay_keys, described):
    keys.feed(ENTER, *overlay_keys, ESC, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(tiny_model)
    # the footer follows the overlay's last empty line; a description may wrap
    footer = keys.frames[1 + len(overlay_keys)].rstrip("\n").split("\n\n")[-1]
    if described is None:
        assert footer == HINT
    else:
        assert footer.startswith(described + " — ")


def test_without_customizable_settings_only_closing_and_saving_act(
    cfg, fresh_nvc, keys, tiny_model, monkeypatch
):
    monkeypatch.setattr(cfg, "CUSTOMIZABLE_SETTING_NAMES", [])
    keys.feed(ENTER, "j", "k", "h", ENTER, "x", ENTER, "S", ENTER)
    assert cfg.set_ramulation_targets(tiny_model) is None
    for frame in keys.frames[1:6]:
        assert "No per-target settings are customizable in this build." in frame
    assert HINT in keys.frames[5]
    assert "Overrides" not in keys.frames[6]
    assert "Save configuration" in keys.frames[8]
    assert "module_settings" not in read(fresh_nvc.get_run_config_path())


DELETE = "\x1b[3~"
CONV = {"Conv2d": {"max_dendrites": 1}}


@pytest.mark.parametrize(
    "saved, presses, kept",
    [
        # a saved value put back goes from the file; the scope's others stay
        ({".fc1": {"max_dendrites": 2, "learn_dendrites_live": True}}, [DELETE],
         {".fc1": {"learn_dendrites_live": True}}),
        # a scope left without settings goes with its last one
        ({".fc1": {"max_dendrites": 2, "learn_dendrites_live": True}}, [BACKSPACE, *to_row(LIVE), DELETE], {}),
        # a value of this run put back, with nothing saved, never reaches the file
        ({}, [ENTER, BACKSPACE, "9", ENTER, DELETE], {}),
        # nor with a saved value, which goes too
        ({".fc1": {"max_dendrites": 2}}, [ENTER, BACKSPACE, "9", ENTER, BACKSPACE], {}),
        # a setting that follows the run setting already stays so
        ({".fc1": {"learn_dendrites_live": True}}, [DELETE], {".fc1": {"learn_dendrites_live": True}}),
    ],
)
def test_delete_and_backspace_put_a_setting_back_to_the_run_setting(
    cfg, fresh_nvc, keys, tiny_model, tmp_path, saved, presses, kept
):
    run_config = tmp_path / "run.json"
    write(run_config, {"keep": 1, "module_settings": {**saved, **CONV}})
    keys.feed(ENTER, *presses, ESC, "s", ENTER)
    assert cfg.set_ramulation_targets(tiny_model) is None
    put_back = keys.frames[1 + len(presses)]
    assert "max_dendrites = 5  (from run settings)" in put_back
    document = read(run_config)
    assert document["keep"] == 1 and document["module_settings"] == {**kept, **CONV}
    assert fresh_nvc.get_max_dendrites() == 5
