"""Pastes and fast keys taken as typed: text pasted while the terminal marks
pastes goes into the open search field or editor as text, and nothing of it
acts as a key; a paste with no field open does nothing and says so; Escape
followed at once by a key acts as Escape and then that key. In-process with
the key reader scripted (a paste as the reader gives it: its marks and one
key per character), and on a real pseudo-terminal of 80x24."""

import re
import sys

import pytest
from torch import nn

LEFT, RIGHT = "\x1b[D", "\x1b[C"
PASTE_START, PASTE_END = "\x1b[200~", "\x1b[201~"
QUIT_QUESTION = "Quit without configuring?"
NO_FIELD = "paste ignored: no text field is open"
NO_ENTRY = "paste ignored: no entry is being typed (Enter starts typing one)"


def pasted(*keys):
    """A paste as the key reader gives it: the terminal's marks around it,
    one key per character (or per escape sequence) in between."""
    return [PASTE_START, *keys, PASTE_END]


@pytest.fixture
def model(fresh_nvc):
    """.0 [Sequential] holding .0.0 [Linear] and .0.1 [LayerNorm], then .1
    [Linear]; the Linears ramulated by type, the LayerNorm without a mode."""
    fresh_nvc.set_module_names_to_ramulate(["Linear"])
    return nn.Sequential(nn.Sequential(nn.Linear(2, 2), nn.LayerNorm(2)), nn.Linear(2, 2))


@pytest.fixture
def screen_after(keys, run_ending, model):
    """``screen_after(script)``: the frame shown after the keys of `script`,
    read as the run reads its last key (a Ctrl-C that ends it)."""

    def run(script):
        keys.feed(*script, KeyboardInterrupt())
        assert run_ending(model) == ("exit", 0)
        return keys.frames[-1]

    return run


# Keys from a fresh Targets screen to each text field, and what the field
# shows once "1", Enter and "q" are pasted into it. Typed, Enter would end
# the search or store the number or the entry, and "q" would ask to quit.
FIELDS = {
    "the search field": (lambda to_setting: ["/"], "/1q"),
    "the number editor": (lambda to_setting: to_setting("max_dendrites") + ["\r"], "  51q"),
    "a list entry": (lambda to_setting: to_setting("input_dimensions") + ["\r"] + [RIGHT] * 4 + ["\r"], "| 1q"),
}


@pytest.mark.parametrize("field", FIELDS.values(), ids=FIELDS.keys())
def test_a_pasted_line_feed_is_no_enter_and_a_pasted_key_acts_on_nothing(
    screen_after, run_setting_keys, GNR, field
):
    to_field, shown = field
    frame = screen_after(to_field(run_setting_keys) + pasted("1", "\r", "q"))
    assert shown in frame
    assert QUIT_QUESTION not in frame
    assert GNR.nvc.get_max_dendrites() == 5
    assert GNR.nvc.get_input_dimensions() == [-1, 0, -1, -1]


def test_a_paste_is_typed_at_the_cursor_without_its_control_characters_and_escape_sequences(screen_after):
    # Each pasted key would move the cursor, end the search or erase if it acted.
    frame = screen_after(["/", *"ac", LEFT] + pasted("b", "\x1b[D", "\x1b", "\t", "\x7f", "\n", "é", "\x1b[3~") + ["z"])
    assert "/abézc" in frame


def test_the_search_follows_a_pasted_pattern_as_it_follows_a_typed_one(screen_after):
    frame = screen_after(["/"] + pasted(*"Layer\nNorm") + ["\r"])
    assert "match 1 of 1" in frame
    assert re.search(r"^> .*\.0\.1 ", frame, re.M)


# A paste with no field open acts on nothing: the keys that open each state,
# the paste (each of whose keys would act), and a text that shows the state
# unchanged after it.
NO_FIELD_OPEN = {
    "the Targets screen": (lambda to_setting: [], pasted("p", "\r", "q", "y"), NO_FIELD),
    "the help": (lambda to_setting: ["?"], pasted("?", "\x1b"), "? or Esc to close"),
    "the list editor choosing an entry": (
        lambda to_setting: to_setting("input_dimensions") + ["\r"],
        pasted(" ", "\x7f", "\r"),
        NO_ENTRY,
    ),
}


@pytest.mark.parametrize("state", NO_FIELD_OPEN.values(), ids=NO_FIELD_OPEN.keys())
def test_a_paste_with_no_field_open_does_nothing_and_says_so(screen_after, run_setting_keys, GNR, state):
    to_state, paste, shown = state
    frame = screen_after(to_state(run_setting_keys) + paste)
    assert shown in frame
    assert QUIT_QUESTION not in frame
    assert GNR.nvc.get_module_ids_to_ramulate() == [] and GNR.nvc.get_module_ids_to_track() == []
    assert GNR.nvc.get_input_dimensions() == [-1, 0, -1, -1]


def test_the_notice_of_a_paste_under_an_overlay_shows_once_it_closes(screen_after):
    assert NO_FIELD in screen_after(["?"] + pasted("x") + ["?"])


# --- On a real pseudo-terminal ---------------------------------------------------------

COLUMNS, ROWS = 80, 24
HINT = "P/T whole type"
# Every module with parameters has a mode, so that the save overlay offers
# "and save it as default"; no config file is set.
HOST = """
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
GNR.nvc.set_module_names_to_ramulate(["Linear", "LayerNorm"])
try:
    set_ramulation_targets(nn.Sequential(nn.Sequential(nn.Linear(2, 2), nn.LayerNorm(2)), nn.Linear(2, 2)))
finally:
    print("ids", GNR.nvc.get_module_ids_to_ramulate(), GNR.nvc.get_module_ids_to_track())
    print("config file", GNR.nvc.get_config_file())
"""
PASTE_MODE = 2004 << 5  # pyte's key for a private mode


@pytest.fixture
def ui(terminal_child, tmp_path):
    child = terminal_child([sys.executable, "-c", HOST], columns=COLUMNS, rows=ROWS, cwd=str(tmp_path))
    child.wait_for(HINT)
    return child


def end(child):
    child.press("\x03", last=True)
    assert child.wait_exit() == 0
    return child.text()


def cursor_id(child):
    (row,) = [line for line in child.screen.display if line.startswith("> ")]
    return re.search(r"[\s▸▾](\.\S+)", row).group(1)


def test_the_terminal_marks_pastes_only_while_the_run_holds_it(ui, tmp_path):
    assert PASTE_MODE in ui.screen.mode
    ui.choose_save_as_default()
    # The file-name prompt reads its line as the terminal had it.
    assert PASTE_MODE not in ui.screen.mode
    ui.type_line("chosen.json")
    assert ui.wait_exit() == 0
    assert "config file chosen.json" in ui.text()
    raw = bytes(ui.raw)
    # Marked again after the prompt, until the run gave the terminal back.
    assert raw.count(b"\x1b[?2004h") == 2
    assert PASTE_MODE not in ui.screen.mode


@pytest.mark.parametrize("field", FIELDS.values(), ids=FIELDS.keys())
def test_a_paste_of_a_line_feed_and_q_is_text_in_the_field_on_a_terminal(ui, run_setting_keys, field):
    to_field, shown = field
    ui.press(*to_field(run_setting_keys))
    ui.press(PASTE_START + "1\rq" + PASTE_END)
    ui.wait_for(shown)
    assert QUIT_QUESTION not in ui.text()
    end(ui)


def test_a_paste_with_no_field_open_is_ignored_and_said_so(ui):
    ui.press(PASTE_START + "p\rqy" + PASTE_END)
    ui.wait_for(NO_FIELD)
    assert QUIT_QUESTION not in ui.text()
    assert "ids [] []" in end(ui)


def test_ctrl_c_inside_a_paste_is_pasted_and_ctrl_c_alone_still_cancels(ui):
    ui.press("/")
    ui.press(PASTE_START + "a\x03b" + PASTE_END)
    ui.wait_for("/ab")
    # A paste whose end mark never comes takes every key as text, but not a
    # Ctrl-C with nothing behind it.
    ui.press(PASTE_START + "c", last=True)
    ui.press("\x03", last=True)
    assert ui.wait_exit() == 0
    assert "Configuration cancelled" in ui.text()


# Escape and a key in one write, from the state the keys open: what the
# screen then shows, and what it no longer shows.
ESCAPE_THEN_A_KEY = {
    "Esc j closes the help and moves": (["?"], "\x1bj", None, "? or Esc to close", ".0.0"),
    "Esc - closes the overrides and folds": (["j", "\r"], "\x1b-", "▸.0", "Overrides", ".0"),
    "Esc s closes the type rules and opens the save": (["y"], "\x1bs", "just this run", "Type rules", None),
    "Esc and an arrow": (["?"], "\x1b\x1b[B", None, "? or Esc to close", ".0.0"),
    "Esc, / and a character of two bytes": (["?"], "\x1b/é", "/é", "? or Esc to close", ".0"),
}


@pytest.mark.parametrize("case", ESCAPE_THEN_A_KEY.values(), ids=ESCAPE_THEN_A_KEY.keys())
def test_escape_then_a_key_in_one_write_acts_as_both(ui, case):
    to_state, burst, shown, gone, cursor = case
    ui.press(*to_state)
    ui.press(burst)
    if shown:
        ui.wait_for(shown)
    assert gone not in ui.text()
    if cursor:
        assert cursor_id(ui) == cursor
    end(ui)


def test_escape_then_ctrl_c_in_one_write_cancels(ui):
    ui.press("?")
    ui.press("\x1b\x03", last=True)
    assert ui.wait_exit() == 0
    assert "Configuration cancelled" in ui.text()
