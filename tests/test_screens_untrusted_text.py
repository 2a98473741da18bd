"""Text that comes from the model and its files reaches the terminal as text.

Module ids and class names come from the user's model, type rules, override
values, list items and paths from config files. A character in any of them
that is not printable (a control character, a lone surrogate, a
bidirectional control, a zero-width or other invisible character) is shown
in a visible form (\\x1b, \\r, \\u009b, \\udce9, \\u202e ...) on every screen,
overlay, editor and prompt where it appears, so that the terminal is never
sent it; the UI's own colour and screen codes are written as before, and the
ids, names and values themselves do not change. Each case drives a
configuration run in-process and reads every byte it wrote."""

import json
import re

import pytest
from torch import nn

# Each character a hostile name may carry: as it is in the name, and as the
# screens show it. The escape starts a sequence that sets the window title;
# U+009B is the one-character CSI that many terminals obey like ESC "[".
CHARACTERS = {
    "escape": ("\x1b]0;T\x07", "\\x1b]0;T\\x07"),
    "C1 control": ("\x9b2J", "\\u009b2J"),
    "carriage return": ("\r", "\\r"),
    "line feed": ("\n", "\\n"),
    "backspace": ("\b", "\\x08"),
    # a byte of a file name that is not UTF-8, as the host decodes it
    "lone surrogate": ("\udce9", "\\udce9"),
    # turns the rest of the row around
    "bidi override": ("\u202e", "\\u202e"),
    # invisible: two ids that differ by it look the same
    "zero-width space": ("\u200b", "\\u200b"),
    "line separator": ("\u2028", "\\u2028"),
    "no-break space": ("\u00a0", "\\u00a0"),
    # not printable, above U+FFFF
    "language tag": ("\U000e0001", "\\U000e0001"),
}

# What the UI itself writes: colour codes, clear and home, a row's place and
# the erasing of what a frame does not cover, the synchronized update, the
# alternate screen and the cursor switches, and line ends.
UI_SEQUENCES = re.compile(
    r"\x1b\[[0-9;]*m|\x1b\[2J|\x1b\[H|\x1b\[\d+;1H|\x1b\[[KJ]|\x1b\[\?2026[hl]|\x1b\[\?1049[hl]|\x1b\[\?25[hl]|\n"
)


def holder(*children):
    """A module holding the given (name, module) children, in order."""
    module = nn.Module()
    for name, child in children:
        module.add_module(name, child)
    return module


def linear_class(name):
    return type(name, (nn.Linear,), {})


class Restructured(nn.Module):
    """A module the training side restructures (the tests list its class)."""

    def __init__(self, child_name="inner"):
        super().__init__()
        self.add_module(child_name, nn.Linear(2, 2))


def _module_row(name, nvc, ctx):
    return holder((name, nn.Linear(2, 2))), ["p"], ".{}  [Linear]"


def _type_of_row(name, nvc, ctx):
    return holder(("fc", linear_class(name)(2, 2))), [], ".fc  [{}]"


def _replaced_root_row(name, nvc, ctx):
    nvc.set_modules_to_replace([Restructured])
    return holder((name, Restructured())), [], ".{}  [Restructured]   will be restructured"


def _stale_row(name, nvc, ctx):
    nvc.set_modules_to_replace([Restructured])
    return holder(("block", Restructured(name))), ["\x1b[C"], ".block.{}  [Linear] (id stale)"


def _via_note(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate(["." + name])
    return holder((name, holder(("fc", nn.Linear(2, 2))))), [], "[Linear]  (via .{})"


def _status_inside_replaced(name, nvc, ctx):
    nvc.set_modules_to_replace([Restructured])
    return holder((name, Restructured())), ["p"], "  .{} is inside a module that will be restructured"


def _status_cleared_id(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate(["." + name])
    return holder((name, nn.Linear(2, 2))), ["x"], "  cleared .{}"


def _status_cleared_type(name, nvc, ctx):
    nvc.set_module_names_to_ramulate([name])
    return holder(("fc", linear_class(name)(2, 2))), ["x"], "  cleared the {} type rule"


def _status_inherits(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate(["." + name])
    return (holder((name, holder(("fc", nn.Linear(2, 2))))), ["j", "\r"],
            "  This module inherits .{}'s mode. Open overrides on .{} to change")


def _type_rules_box(name, nvc, ctx):
    # a rule from the config file that matches no module of the model
    nvc.set_module_names_to_ramulate([name])
    return holder(("fc", nn.Linear(2, 2))), ["y"], "│ {} → ramulate  (0)"


def _overrides_title(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate(["." + name])
    return holder((name, nn.Linear(2, 2))), ["\r"], "  Overrides — .{}"


def _overrides_value(name, nvc, ctx):
    run_config = ctx["tmp_path"] / "run.json"
    run_config.write_text(json.dumps({"module_settings": {".fc": {"max_dendrites": name}}}))
    nvc.set_max_dendrites("a host's text")  # so that a saved text is of the setting's kind
    nvc.set_run_config_path(str(run_config))
    nvc.set_module_ids_to_ramulate([".fc"])
    return holder(("fc", nn.Linear(2, 2))), ["\r"], "max_dendrites = {}  (overridden here)"


def _run_settings_value(name, nvc, ctx):
    nvc.set_max_dendrites(name)
    return holder(("fc", nn.Linear(2, 2))), ctx["to_setting"]("max_dendrites"), "  max_dendrites = {}"


def _list_editor_item(name, nvc, ctx):
    nvc.set_input_dimensions([name, 3])
    keys = ctx["to_setting"]("input_dimensions") + ["\r"]
    return holder(("fc", nn.Linear(2, 2))), keys, "  {} | 3 | Add new entry"


def _list_editor_typing(name, nvc, ctx):
    nvc.set_input_dimensions([name, 3])
    keys = ctx["to_setting"]("input_dimensions") + ["\r", "\r", "\x1b[D", "\x1b[D"]
    # the cursor stands on the "i" of the entry being typed
    return holder(("fc", nn.Linear(2, 2))), keys, "  {} | 3 | Add new entry"


def _save_overlay_unset(name, nvc, ctx):
    return holder((name, nn.Linear(2, 2))), ["s"], "      .{}   [Linear]"


def _save_overlay_path(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate([".fc"])
    nvc.set_run_config_path(str(ctx["tmp_path"] / (name + ".json")))
    return holder(("fc", nn.Linear(2, 2))), ["s"], "{}.json), skip this screen next time"


def _save_prompt(name, nvc, ctx):
    nvc.set_module_ids_to_ramulate([".fc"])
    nvc.set_save_name(name)
    return holder(("fc", nn.Linear(2, 2))), ["s", "j", "\r"], "save_name='{}'. Choose '{}/{}_config.json'"


def _short_road(name, nvc, ctx):
    # a model without submodules is printed as it is
    return linear_class(name)(2, 2), [], "{}(in_features=2, out_features=2, bias=True)"


SURFACES = {
    "Targets row id": _module_row,
    "Targets row type": _type_of_row,
    "replaced-root row": _replaced_root_row,
    "stale row": _stale_row,
    "via note": _via_note,
    "status: inside a restructured module": _status_inside_replaced,
    "status: cleared id rule": _status_cleared_id,
    "status: cleared type rule": _status_cleared_type,
    "status: inherits the mode": _status_inherits,
    "type-rules box": _type_rules_box,
    "Overrides title": _overrides_title,
    "Overrides value": _overrides_value,
    "Run settings value": _run_settings_value,
    "list editor item": _list_editor_item,
    "list editor typing": _list_editor_typing,
    "save overlay unset module": _save_overlay_unset,
    "save overlay target path": _save_overlay_path,
    "save prompt": _save_prompt,
    "short road": _short_road,
}

# What each surface leaves behind: the names themselves are matched, saved
# and kept exactly as they came.
AFTERWARDS = {
    "Targets row id": lambda nvc, name: nvc.get_module_ids_to_ramulate() == ["." + name],
    "status: cleared id rule": lambda nvc, name: nvc.get_module_ids_to_ramulate() == [],
    "status: cleared type rule": lambda nvc, name: nvc.get_module_names_to_ramulate() == [],
    "type-rules box": lambda nvc, name: nvc.get_module_names_to_ramulate() == [name],
    "list editor item": lambda nvc, name: nvc.get_input_dimensions() == [name, 3],
}


# Module rows whose mode text is checked for its column: in the window of
# the `terminal` fixture, the mode and count columns' width from its right
# edge.
ROW_TAILS = {"Targets row id": "mode=ramulate", "Targets row type": "needs a mode"}
MODE_COLUMN = 160 - len("mode=ramulate  params=100.0K")


def foreign_controls(output):
    """The characters of the output that are not printable and not the UI's
    own codes and line ends."""
    return [c for c in UI_SEQUENCES.sub("", output) if not c.isprintable()]


# Surfaces that show a class name: the host makes no class whose name holds
# a lone surrogate.
CLASS_NAMES = {"Targets row type", "status: cleared type rule", "short road"}

# Every surface with every character, but for a line feed in the short
# road's printed form: that form is several lines, and its line ends (a
# class name's among them) are printed as line ends.
CASES = [
    (surface, character)
    for surface in SURFACES
    for character in CHARACTERS
    if (surface, character) != ("short road", "line feed")
    and not (surface in CLASS_NAMES and character == "lone surrogate")
]


@pytest.mark.parametrize("surface, character", CASES)
def test_control_characters_are_shown_not_sent(
    cfg, fresh_nvc, terminal, keys, lines, tmp_path, run_setting_keys, last_screen, surface, character
):
    raw, shown = CHARACTERS[character]
    name = "ev" + raw + "il"
    context = {"tmp_path": tmp_path, "to_setting": run_setting_keys}
    model, to_reach, expected = SURFACES[surface](name, fresh_nvc, context)
    keys.feed(*to_reach, KeyboardInterrupt())
    lines.feed(KeyboardInterrupt())

    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)

    out = terminal.output()
    assert foreign_controls(out) == []
    # The screen the user last saw: the last frame, or the prompt's screen.
    screen = last_screen(out)
    # (a long line is wrapped in the overlay: its words are read in order)
    assert " ".join(expected.format(*["ev" + shown + "il"] * 3).split()) in " ".join(screen.split())
    if surface in ROW_TAILS:
        # the row is measured on what it shows: its mode text stands in the
        # column of every other row's, that far from the window's right edge
        row = next(line for line in screen.split("\n") if ".fc  [" in line or ".ev" in line)
        assert row.index(ROW_TAILS[surface]) == MODE_COLUMN
    if surface in AFTERWARDS:
        assert AFTERWARDS[surface](fresh_nvc, name)


def test_a_saved_run_keeps_the_ids_as_they_are(cfg, fresh_nvc, terminal, keys, tmp_path):
    # a module whose id holds each of the characters, all ramulated from
    # the screen and saved for this run
    names = ["ev" + raw + "il" for raw, _ in CHARACTERS.values()]
    model = holder(*[(name, nn.Linear(2, 2)) for name in names])
    fresh_nvc.set_run_config_path(str(tmp_path / "run.json"))
    keys.feed(*["p", "j"] * len(names), "s", "\r")

    assert cfg.set_ramulation_targets(model) is None

    written = json.loads((tmp_path / "run.json").read_text())
    assert written["module_ids_to_ramulate"] == ["." + name for name in names]
    assert foreign_controls(terminal.output()) == []
    assert "  .ev\\u009b2Jil  [Linear]" in cfg.strip_ansi(keys.raw_frames[-2])


@pytest.mark.parametrize("typed", ["\x80", "\x85", "\x9b", "\x9f"])
@pytest.mark.parametrize(
    "editor, keys_after_opening, stored",
    [
        # "5" then the control, "7" and Enter
        ("max_dendrites", ["7", "\r"], lambda nvc: nvc.get_max_dendrites() == 57),
        # on the add slot: the control, "3", Enter; then save the list
        ("input_dimensions", ["3", "\r", "\x1b[C", "\x1b[C", "\r"],
         lambda nvc: nvc.get_input_dimensions() == [-1, 0, -1, -1, 3]),
    ],
    ids=["number editor", "list editor"],
)
def test_editors_refuse_typed_c1_controls(
    cfg, fresh_nvc, terminal, keys, run_setting_keys, editor, keys_after_opening, stored, typed
):
    opening = run_setting_keys(editor) + ["\r"]
    if editor == "input_dimensions":
        opening += ["\x1b[C"] * 4 + ["\r"]  # to the add slot, and type there
    keys.feed(*opening, typed, *keys_after_opening, KeyboardInterrupt())

    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(holder(("fc", nn.Linear(2, 2))))

    assert stored(fresh_nvc)
    assert foreign_controls(terminal.output()) == []
