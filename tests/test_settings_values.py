"""Run-wide setting values: reading and writing through the configuration
object, parsing typed text, display texts, and the two enum settings."""

import pytest
import torch

UNAVAILABLE = "<unavailable>"


class Config:
    """A configuration object with one setting of every access kind."""

    DOING_SWITCH_EVERY_TIME = "every"
    DOING_HISTORY = "history"
    DOING_FIXED_SWITCH = "fixed"
    DOING_NO_SWITCH = "never"

    def __init__(self):
        self.plain = 5
        self.method_like = lambda: 1
        self.both = "attribute"
        self.get_nothing = None
        self.nothing = "plain"
        self.writes = []

    def get_both(self):
        return "getter"

    def get_broken(self):
        raise RuntimeError("boom")

    def get_interrupted(self):
        raise KeyboardInterrupt

    @property
    def get_failing_lookup(self):
        raise RuntimeError("lookup")

    def get_read_only(self):
        return 1

    def set_falsy(self, value):
        self.writes.append(value)
        return False

    def set_strict(self, value):
        raise ValueError("refused")


@pytest.fixture
def config(GNR, monkeypatch):
    obj = Config()
    monkeypatch.setattr(GNR, "nvc", obj)
    return obj


@pytest.mark.parametrize(
    "name, expected",
    [
        ("plain", 5),
        ("both", "getter"),
        ("broken", UNAVAILABLE),
        ("method_like", UNAVAILABLE),
        ("missing", UNAVAILABLE),
        ("nothing", "plain"),
        ("read_only", 1),
    ],
)
def test_read_setting(cfg, config, name, expected):
    assert cfg.get_global_setting_value(name) == expected


@pytest.mark.parametrize("name, error", [("interrupted", KeyboardInterrupt), ("failing_lookup", RuntimeError)])
def test_read_lets_through_interrupts_and_lookup_errors(cfg, config, name, error):
    with pytest.raises(error):
        cfg.get_global_setting_value(name)


def test_stand_in_settings_read_through_their_accessors(cfg, fresh_nvc):
    fresh_nvc.set_max_dendrites(9)
    assert cfg.get_global_setting_value("max_dendrites") == 9
    assert cfg.get_global_setting_value("checkpoint_every_epochs") == 5
    assert cfg.get_global_setting_value("using_safe_tensors") is True
    assert cfg.get_global_setting_value("nrv_forward_function") is torch.sigmoid


def test_write_setting(cfg, config):
    assert cfg.apply_setting_value("falsy", 3) == (True, "")
    assert config.writes == [3]
    assert cfg.apply_setting_value("plain", 7) == (True, "")
    assert config.plain == 7
    with pytest.raises(ValueError, match="refused"):
        cfg.apply_setting_value("strict", 1)


@pytest.mark.parametrize("name", ["method_like", "read_only", "missing"])
def test_write_refused(cfg, config, name):
    before = dict(vars(config))
    assert cfg.apply_setting_value(name, 1) == (False, f"Setting {name} is not editable.")
    assert vars(config) == before


def test_written_value_reads_back(cfg, fresh_nvc):
    assert cfg.apply_setting_value("improvement_threshold", 0.5) == (True, "")
    assert cfg.get_global_setting_value("improvement_threshold") == 0.5
    assert cfg.apply_setting_value("using_safe_tensors", False) == (
        False,
        "Setting using_safe_tensors is not editable.",
    )


@pytest.mark.parametrize(
    "text, sample, expected",
    [
        ("  Yes ", False, True),
        ("OFF", True, False),
        ("1", True, True),
        ("t", False, True),
        ("n", True, False),
        (" 42 ", 3, 42),
        ("-7", 0, -7),
        ("1e-3", 0.5, 0.001),
        (" 2 ", 1.0, 2.0),
        ("  spaced  ", "text", "  spaced  "),
        (" x ", None, " x "),
        ("[1]", [1, 2], "[1]"),
    ],
)
def test_parse_text_by_sample_kind(cfg, text, sample, expected):
    value = cfg.parse_value_from_text(text, sample)
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "text, sample, message",
    [
        ("2", True, "Expected boolean value (true/false)."),
        ("", False, "Expected boolean value (true/false)."),
        ("4.0", 3, "a whole number is wanted, such as 3"),
        ("abc", 0.1, "a number is wanted, such as 0.5 or 1e-3"),
        ("1" * 4301, 3, "the number is too long: a whole number of at most 4300 digits is wanted"),
        ("inf", 0.1, "a finite number is wanted, such as 0.5 or 1e-3"),
    ],
)
def test_parse_errors(cfg, text, sample, message):
    with pytest.raises(ValueError) as caught:
        cfg.parse_value_from_text(text, sample)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "None"),
        (True, "True"),
        (3, "3"),
        ([-1, 0], "[-1, 0]"),
        ("x" * 140, "x" * 140),
        ("x" * 141, "x" * 137 + "..."),
        ("\u00e9" * 200, "\u00e9" * 137 + "..."),
    ],
)
def test_format_setting_value(cfg, value, text):
    assert cfg.format_setting_value(value) == text


def test_format_callable_uses_the_toolkit_repr(cfg, GNR):
    assert cfg.format_setting_value(torch.relu) == GNR.callable_config_repr(torch.relu)
    assert cfg.format_setting_value(torch.relu) == "torch.relu"


# Enum settings --------------------------------------------------------------


@pytest.mark.parametrize(
    "current, following",
    [
        ("DOING_SWITCH_EVERY_TIME", "DOING_HISTORY"),
        ("DOING_HISTORY", "DOING_FIXED_SWITCH"),
        ("DOING_FIXED_SWITCH", "DOING_NO_SWITCH"),
        ("DOING_NO_SWITCH", "DOING_SWITCH_EVERY_TIME"),
    ],
)
def test_switch_mode_cycles_and_displays(cfg, fresh_nvc, current, following):
    value = getattr(fresh_nvc, current)
    assert cfg.format_run_setting_value("switch_mode", value) == current
    assert cfg.cycle_enum_setting("switch_mode", value) == (True, "")
    assert fresh_nvc.get_switch_mode() == getattr(fresh_nvc, following)


def test_unknown_switch_mode_shows_as_text_and_cycles_to_first(cfg, fresh_nvc):
    assert cfg.format_run_setting_value("switch_mode", UNAVAILABLE) == UNAVAILABLE
    assert cfg.format_run_setting_value("switch_mode", 17) == "17"
    assert cfg.cycle_enum_setting("switch_mode", UNAVAILABLE) == (True, "")
    assert fresh_nvc.get_switch_mode() == fresh_nvc.DOING_SWITCH_EVERY_TIME


def test_switch_mode_options_follow_the_object(cfg, config):
    assert cfg._switch_mode_values() == ["every", "history", "fixed", "never"]
    assert cfg.get_enum_options("switch_mode") == ["every", "history", "fixed", "never"]
    assert cfg.format_run_setting_value("switch_mode", "fixed") == "DOING_FIXED_SWITCH"
    # The object offers no way to write the setting.
    assert cfg.cycle_enum_setting("switch_mode", "every") == (False, "Setting switch_mode is not editable.")


@pytest.mark.parametrize(
    "current, following",
    [(torch.relu, torch.tanh), (torch.tanh, torch.sigmoid), (torch.sigmoid, torch.relu), (abs, torch.relu)],
)
def test_forward_function_cycles(cfg, fresh_nvc, current, following):
    assert cfg.cycle_enum_setting("nrv_forward_function", current) == (True, "")
    assert fresh_nvc.get_nrv_forward_function() is following


def test_forward_function_display(cfg, GNR):
    assert cfg.format_run_setting_value("nrv_forward_function", torch.tanh) == "tanh"
    assert cfg.format_run_setting_value("nrv_forward_function", "sigmoid") == "sigmoid"
    assert cfg.format_run_setting_value("nrv_forward_function", abs) == GNR.callable_config_repr(abs)


def test_forward_function_cycle_without_tensor_library_moves_on(cfg, GNR, fresh_nvc, monkeypatch):
    # Without torch, neither module can import it: the names are kept as they are.
    monkeypatch.setattr(cfg, "torch", None)

    def no_library():
        raise ImportError("No module named 'torch'")

    monkeypatch.setattr(GNR, "_tensor_library", no_library)
    seen = []
    for _ in range(4):
        current = cfg.get_global_setting_value("nrv_forward_function")
        assert cfg.cycle_enum_setting("nrv_forward_function", current) == (True, "")
        seen.append(fresh_nvc.get_nrv_forward_function())
    assert seen == ["relu", "tanh", "sigmoid", "relu"]


def test_missing_tensor_function_writes_nothing(cfg, fresh_nvc, monkeypatch):
    monkeypatch.setattr(cfg, "torch", object())
    with pytest.raises(AttributeError):
        cfg.cycle_enum_setting("nrv_forward_function", torch.relu)
    assert fresh_nvc.get_nrv_forward_function() is torch.sigmoid


@pytest.mark.parametrize("name", ["config_file", "max_dendrites", "Switch_Mode"])
def test_other_settings_are_not_enums(cfg, fresh_nvc, name):
    assert cfg.get_enum_options(name) is None
    before = dict(vars(fresh_nvc))
    assert cfg.cycle_enum_setting(name, 1) == (False, f"{name} is not an enum setting.")
    assert vars(fresh_nvc) == before
    assert cfg.format_run_setting_value(name, 5) == "5"


def test_enum_options_are_fresh_lists(cfg):
    first = cfg.get_enum_options("nrv_forward_function")
    assert first == ["relu", "tanh", "sigmoid"]
    first.append("gelu")
    assert cfg.get_enum_options("nrv_forward_function") == ["relu", "tanh", "sigmoid"]
    assert cfg.FORWARD_FUNCTION_NAMES == ["relu", "tanh", "sigmoid"]
    assert cfg.get_enum_options("switch_mode") is not cfg.get_enum_options("switch_mode")
