"""The inline list editor: slots, navigation and typing modes, commits,
removal, save and cancel, and the line the frame shows."""

import json

import pytest

LEFT, RIGHT, UP, DOWN = "\x1b[D", "\x1b[C", "\x1b[A", "\x1b[B"
DELETE, BACKSPACE, ESC = "\x1b[3~", "\x7f", "\x1b"
HOME, END, CTRL_U = "\x1b[H", "\x1b[F", "\x15"
NAVIGATION_HINT = "  ←/→ move · Enter edit/select · Backspace/Delete remove · Home/End first/last · Esc cancel"
TYPING_HINT = "  ←/→ Home/End move · Ctrl-U clear to the start · Enter keep entry · Esc leave entry"
ENTER = "\r"


def run_keys(cfg, state, keys, overrides=None):
    """Feed keys to the editor; return the result of the last one."""
    overrides = {} if overrides is None else overrides
    result = None
    for key in keys:
        result = cfg._handle_list_editor(state, key, overrides)
    return result


def typed(text):
    return list(text)


def test_opens_in_navigation_on_a_copy_of_the_list(cfg):
    value = [-1, 0, -1]
    state = cfg._new_list_editor("input_dimensions", value, "Linear")
    assert list(state)[:10] == [
        "kind", "setting_name", "values", "selected_index", "sample_type",
        "typing_active", "edit_index", "input_buffer", "cursor_index", "scope_key",
    ]
    assert state["kind"] == "list" and state["setting_name"] == "input_dimensions"
    assert state["values"] == value and state["values"] is not value
    assert (state["selected_index"], state["sample_type"], state["typing_active"]) == (0, -1, False)
    assert (state["edit_index"], state["input_buffer"], state["cursor_index"]) == (None, "", 0)
    assert state["scope_key"] == "Linear"
    run_keys(cfg, state, [DELETE, ENTER, "7", ENTER])
    assert value == [-1, 0, -1]


# (initial list, keys, values after, selected_index after, typing state after, last result)
NAVIGATION = [
    ([1, 2], [LEFT], [1, 2], 0, None, (False, "")),
    ([1, 2], [RIGHT, RIGHT, RIGHT, RIGHT], [1, 2], 3, None, (False, "")),
    ([1, 2], [RIGHT, RIGHT, LEFT], [1, 2], 1, None, (False, "")),
    ([1, 2, 3], [RIGHT, DELETE], [1, 3], 1, None, (False, "")),
    ([1, 2, 3], [RIGHT, RIGHT, BACKSPACE], [1, 2], 2, None, (False, "")),
    ([1, 2, 3], ["\x1b[3;2~"], [2, 3], 0, None, (False, "")),
    ([5], [DELETE], [], 0, None, (False, "")),
    ([5], [RIGHT, DELETE, RIGHT, BACKSPACE], [5], 2, None, (False, "")),
    ([1, 2], [UP, DOWN, "q", "x", "\t", ""], [1, 2], 0, None, (False, "")),
    ([1, 2], [ENTER], [1, 2], 0, (0, "1", 1), (False, "")),
    ([1, 2], [RIGHT, " "], [1, 2], 1, (1, "2", 1), (False, "")),
    ([1, 2], [RIGHT, RIGHT, "\n"], [1, 2], 2, (2, "", 0), (False, "")),
    # Home and End go to the first slot and to the save slot
    ([1, 2], [RIGHT, HOME], [1, 2], 0, None, (False, "")),
    ([1, 2], ["\x1b[4~", "\x1b[1~"], [1, 2], 0, None, (False, "")),
    ([1, 2], [END], [1, 2], 3, None, (False, "")),
    ([1, 2], ["\x1bOF", LEFT], [1, 2], 2, None, (False, "")),
    ([1, 2], [CTRL_U], [1, 2], 0, None, (False, "")),
]

TYPING = [
    # add an integer to a list of integers: appended and selected
    ([1, 2], [RIGHT, RIGHT, ENTER, "3", ENTER], [1, 2, 3], 2, None, (False, "")),
    # replace an entry: parsed to the entry's own type
    ([10, 20], [ENTER, BACKSPACE, BACKSPACE, "7", ENTER], [7, 20], 0, None, (False, "")),
    ([10, 20], [ENTER, LEFT, LEFT, "-", RIGHT, RIGHT, RIGHT, "5", ENTER], [-105, 20], 0, None, (False, "")),
    ([10, 20], [ENTER, LEFT, DELETE, ENTER], [1, 20], 0, None, (False, "")),
    # an empty list whose setting has no list default takes the typed text
    # unchanged, blanks included
    ([], [ENTER, ENTER], [""], 0, None, (False, "")),
    ([], [" ", *typed(" a b "), ENTER], [" a b "], 0, None, (False, "")),
    # non-ASCII text
    (["x"], [ENTER, BACKSPACE, *typed("ü中"), LEFT, "é", ENTER], ["üé中"], 0, None, (False, "")),
    # a list of truth values takes the words of the parser
    ([True], [RIGHT, ENTER, *typed("off"), ENTER], [True, False], 1, None, (False, "")),
    # a mixed list: each entry keeps its own type
    ([1, "a"], [RIGHT, ENTER, *typed("zz"), ENTER], [1, "azz"], 1, None, (False, "")),
    # Escape leaves typing without changing the entry
    ([1, 2], [RIGHT, ENTER, "9", ESC], [1, 2], 1, None, (False, "")),
    # in typing mode the blank is text, and the cursor keys stay in the field
    (["a"], [ENTER, " ", LEFT, LEFT, LEFT], ["a"], 0, (0, "a ", 0), (False, "")),
    (["a"], [ENTER, UP, "\t", RIGHT], ["a"], 0, (0, "a", 1), (False, "")),
    # Home, End and Ctrl-U in the field
    ([123], [ENTER, HOME], [123], 0, (0, "123", 0), (False, "")),
    ([123], [ENTER, HOME, "\x1b[8~"], [123], 0, (0, "123", 3), (False, "")),
    ([123], [ENTER, LEFT, CTRL_U, ENTER], [3], 0, None, (False, "")),
    ([123], [ENTER, HOME, "9", END, "8", ENTER], [91238], 0, None, (False, "")),
]


@pytest.mark.parametrize("initial, keys, values, selected, typing, result", NAVIGATION + TYPING)
def test_keys_move_edit_add_and_remove_entries(cfg, initial, keys, values, selected, typing, result):
    state = cfg._new_list_editor("tags", initial, None)
    assert run_keys(cfg, state, keys) == result
    assert state["values"] == values
    assert [type(v) for v in state["values"]] == [type(v) for v in values]
    assert state["selected_index"] == selected
    if typing is None:
        assert (state["typing_active"], state["edit_index"], state["input_buffer"]) == (False, None, "")
    else:
        assert state["typing_active"] is True
        assert (state["edit_index"], state["input_buffer"], state["cursor_index"]) == typing


@pytest.mark.parametrize(
    "initial, keys, error",
    [
        ([1, 2], [RIGHT, RIGHT, ENTER, "x", ENTER], "a whole number is wanted, such as 1"),
        ([True], [RIGHT, ENTER, *typed("maybe"), ENTER], "Expected boolean value (true/false)."),
        ([1, "a"], [ENTER, "z", ENTER], "a whole number is wanted, such as 1"),
        ([0.5], [ENTER, "é", ENTER], "a number is wanted, such as 0.5 or 1e-3"),
        ([0.5], [ENTER, CTRL_U, *typed("inf"), ENTER], "a finite number is wanted, such as 0.5 or 1e-3"),
    ],
)
def test_a_refused_entry_keeps_the_list_and_the_text_as_typed(cfg, initial, keys, error):
    state = cfg._new_list_editor("input_dimensions", initial, None)
    run_keys(cfg, state, keys[:-1])
    typing_before = (state["selected_index"], state["edit_index"], state["input_buffer"], state["cursor_index"])
    assert cfg._handle_list_editor(state, keys[-1], {}) == (False, "Invalid list entry: " + error)
    assert state["values"] == initial and state["typing_active"] is True
    assert (state["selected_index"], state["edit_index"], state["input_buffer"], state["cursor_index"]) == typing_before
    # Escape leaves the entry as it was
    assert cfg._handle_list_editor(state, ESC, {}) == (False, "")
    assert state["values"] == initial and (state["typing_active"], state["input_buffer"]) == (False, "")


def test_escape_in_navigation_cancels_and_stores_nothing(cfg, fresh_nvc):
    overrides = {}
    state = cfg._new_list_editor("input_dimensions", [-1, 0, -1, -1], ".fc")
    assert run_keys(cfg, state, [DELETE, ENTER, "4", ESC, ESC], overrides) == (True, "")
    assert overrides == {} and fresh_nvc.get_input_dimensions() == [-1, 0, -1, -1]


def test_save_stores_a_new_list_run_wide(cfg, fresh_nvc):
    state = cfg._new_list_editor("input_dimensions", fresh_nvc.get_input_dimensions(), None)
    keys = [DELETE, RIGHT, RIGHT, RIGHT, ENTER, "9", ENTER, RIGHT, RIGHT]
    assert run_keys(cfg, state, keys) == (False, "")
    assert cfg._handle_list_editor(state, ENTER, {}) == (True, "")
    stored = fresh_nvc.get_input_dimensions()
    assert stored == [0, -1, -1, 9]
    assert stored is not state["values"]


def test_saving_an_unchanged_list_still_calls_the_setter(cfg, fresh_nvc, monkeypatch):
    calls = []
    monkeypatch.setattr(fresh_nvc, "set_input_dimensions", calls.append)
    state = cfg._new_list_editor("input_dimensions", [1, 2], None)
    assert run_keys(cfg, state, [RIGHT, RIGHT, RIGHT, " "]) == (True, "")
    assert calls == [[1, 2]]


def test_save_into_a_scope_writes_only_the_overrides(cfg, fresh_nvc):
    overrides = {".fc": {"max_dendrites": 2}}
    state = cfg._new_list_editor("input_dimensions", [], ".fc")
    assert run_keys(cfg, state, [ENTER, "4", ENTER, RIGHT, RIGHT, ENTER], overrides) == (True, "")
    assert overrides == {".fc": {"max_dendrites": 2, "input_dimensions": [4]}}
    assert fresh_nvc.get_input_dimensions() == [-1, 0, -1, -1]


@pytest.mark.parametrize(
    "setting, typed_text, result",
    [
        ("input_dimensions", "3", (False, "")),
        ("input_dimensions", "x", (False, "Invalid list entry: a whole number is wanted, such as -1")),
        ("module_names_to_not_save", " .a b", (False, "")),
    ],
)
def test_an_empty_list_takes_entries_of_the_kind_of_its_default(cfg, setting, typed_text, result):
    state = cfg._new_list_editor(setting, [], None)
    assert run_keys(cfg, state, [ENTER, *typed(typed_text), ENTER]) == result
    expected = {"3": [3], "x": [], " .a b": [" .a b"]}[typed_text]
    assert state["values"] == expected and [type(v) for v in state["values"]] == [type(v) for v in expected]


def test_an_emptied_list_saved_and_filled_again_loads_back(cfg, GNR, fresh_nvc, tmp_path, monkeypatch):
    path = tmp_path / "run.json"
    fresh_nvc.set_run_config_path(str(path))
    state = cfg._new_list_editor("input_dimensions", fresh_nvc.get_input_dimensions(), None)
    assert run_keys(cfg, state, [DELETE] * 4 + [RIGHT, ENTER]) == (True, "")
    assert fresh_nvc.get_input_dimensions() == []
    state = cfg._new_list_editor("input_dimensions", fresh_nvc.get_input_dimensions(), None)
    assert run_keys(cfg, state, [ENTER, "3", ENTER, RIGHT, RIGHT, ENTER]) == (True, "")
    fresh_nvc.persist_config_outputs()
    assert json.loads(path.read_text())["input_dimensions"] == [3]
    loaded = GNR.NRVConfig()
    assert loaded.load_config_file(str(path)) is True and loaded.get_input_dimensions() == [3]


def test_an_empty_list_takes_text_when_no_default_can_be_had(cfg, GNR, monkeypatch):
    class Broken(GNR.NRVConfig):
        def __init__(self):
            raise RuntimeError("no defaults here")

    monkeypatch.setattr(GNR, "NRVConfig", Broken)
    state = cfg._new_list_editor("input_dimensions", [], None)
    assert run_keys(cfg, state, [ENTER, "3", ENTER]) == (False, "")
    assert state["values"] == ["3"]


def test_save_of_a_setting_that_cannot_be_written_is_refused(cfg):
    state = cfg._new_list_editor("no_such_list", [1], None)
    assert run_keys(cfg, state, [RIGHT, RIGHT, ENTER]) == (True, "Setting no_such_list is not editable.")


def test_an_error_of_the_setter_on_save_is_not_caught(cfg, fresh_nvc, monkeypatch):
    def refuse(value):
        raise RuntimeError("setter broke")

    monkeypatch.setattr(fresh_nvc, "set_input_dimensions", refuse)
    state = cfg._new_list_editor("input_dimensions", [], None)
    with pytest.raises(RuntimeError, match="setter broke"):
        run_keys(cfg, state, [RIGHT, ENTER])


@pytest.mark.parametrize(
    "initial, keys, tokens",
    [
        ([], [], ["INV:Add new entry", "Save list and return"]),
        ([1, "b"], [RIGHT], ["1", "INV:b", "Add new entry", "Save list and return"]),
        ([1], [RIGHT, RIGHT], ["1", "Add new entry", "INV:Save list and return"]),
        ([10, 20], [RIGHT, ENTER, LEFT], ["10", "CUR:20:1", "Add new entry", "Save list and return"]),
        ([10], [RIGHT, ENTER, "é"], ["10", "CUR:é:1", "Save list and return"]),
    ],
)
def test_the_line_marks_exactly_one_slot(cfg, initial, keys, tokens):
    state = cfg._new_list_editor("input_dimensions", initial, None)
    run_keys(cfg, state, keys)

    def token(spec):
        if spec.startswith("INV:"):
            return cfg.make_inverted_text(spec[4:])
        if spec.startswith("CUR:"):
            text, cursor = spec[4:].rsplit(":", 1)
            return cfg.render_text_with_cursor(text, int(cursor))
        return spec

    assert cfg._format_list_editor_line(state) == " | ".join(token(t) for t in tokens)


@pytest.fixture
def wide_terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", "200")
    monkeypatch.setenv("LINES", "50")


@pytest.fixture
def frame_lines(cfg, capsys, frame_rows):
    def lines(state):
        cfg._render_editor_frame(state)
        out = capsys.readouterr().out
        assert out.startswith("\x1b[?2026h") and out.endswith("\x1b[?2026l")
        return frame_rows(out)

    return lines


def test_the_frame_shows_the_slots_and_the_list_hint(cfg, wide_terminal, frame_lines):
    state = cfg._new_list_editor("input_dimensions", [-1, 0], None)
    assert frame_lines(state) == [
        "  " + cfg.color_text("Edit input_dimensions", "E8EEEC"),
        "",
        "  " + cfg._format_list_editor_line(state),
        "",
        cfg.dim(NAVIGATION_HINT),
    ]


def test_the_frame_shows_a_refused_entry_until_the_next_key(cfg, wide_terminal, frame_lines):
    state = cfg._new_list_editor("input_dimensions", [1], None)
    done, message = run_keys(cfg, state, [RIGHT, ENTER, "x", ENTER])
    assert (done, message) == (False, "Invalid list entry: a whole number is wanted, such as 1")
    lines = frame_lines(state)
    assert lines[2] == "  1 | " + cfg.render_text_with_cursor("x", 1) + " | Save list and return"
    assert lines[4] == cfg.dim(TYPING_HINT)
    assert lines[5:] == [cfg.color_text("  " + message, cfg.COLOR_ACCENT)]
    cfg._handle_list_editor(state, RIGHT, {})
    assert len(frame_lines(state)) == 5
