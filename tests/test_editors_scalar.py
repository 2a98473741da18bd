"""The inline scalar editor: its state, its keys, the store step and the
editor frame."""

import pytest

LEFT, RIGHT, DELETE, BACKSPACE, ESC = "\x1b[D", "\x1b[C", "\x1b[3~", "\x7f", "\x1b"
HOME, END, CTRL_U = "\x1b[H", "\x1b[F", "\x15"
SCALAR_HINT = "  ←/→ Home/End move · Ctrl-U clear to the start · Enter save · Esc cancel"


def scalar(cfg, text, cursor, name="max_dendrites", sample=8, scope_key=None):
    state = cfg._new_scalar_editor(name, sample, scope_key)
    state["input_buffer"], state["cursor_index"] = text, cursor
    return state


def test_opens_on_the_text_form_of_the_value_with_the_cursor_at_the_end(cfg):
    assert cfg._new_scalar_editor("candidate_weight_init_multiplier", 1e-05, ".fc") == {
        "kind": "scalar",
        "setting_name": "candidate_weight_init_multiplier",
        "sample_value": 1e-05,
        "input_buffer": "1e-05",
        "cursor_index": 5,
        "scope_key": ".fc",
        "message": "",
    }


@pytest.mark.parametrize(
    "text, cursor, key, after",
    [
        ("8", 1, LEFT, ("8", 0)),
        ("8", 0, LEFT, ("8", 0)),
        ("8", 1, "\x1b[1;5D", ("8", 0)),
        ("8", 1, RIGHT, ("8", 1)),
        ("12", 0, RIGHT, ("12", 1)),
        ("12", 2, BACKSPACE, ("1", 1)),
        ("12", 0, BACKSPACE, ("12", 0)),
        ("123", 1, DELETE, ("13", 1)),
        ("12", 2, DELETE, ("12", 2)),
        ("13", 1, "2", ("123", 2)),
        # Home and End in each encoding, and Ctrl-U clearing what is before the cursor
        *[("123", 2, key, ("123", 0)) for key in (HOME, "\x1bOH", "\x1b[1~", "\x1b[7~", "\x1b[1;5H")],
        *[("123", 1, key, ("123", 3)) for key in (END, "\x1bOF", "\x1b[4~", "\x1b[8~", "\x1b[4;2~")],
        ("123", 0, HOME, ("123", 0)),
        ("123", 3, END, ("123", 3)),
        ("12345", 3, CTRL_U, ("45", 0)),
        ("12", 0, CTRL_U, ("12", 0)),
        ("12", 2, CTRL_U, ("", 0)),
        ("", 0, "\x1b[15~", ("", 0)),
        # the global keys are text while the editor is open
        ("", 0, "q", ("q", 1)),
        ("a", 0, "?", ("?a", 1)),
        ("a", 1, "s", ("as", 2)),
        # non-ASCII characters count as one character each
        ("", 0, "é", ("é", 1)),
        ("ab", 1, "中", ("a中b", 2)),
        ("a中b", 2, BACKSPACE, ("ab", 1)),
        ("a中b", 1, DELETE, ("ab", 1)),
        ("", 0, "\xff", ("\xff", 1)),
        # control characters and unbound sequences are ignored
        ("12", 1, "\t", ("12", 1)),
        ("12", 1, "\x08", ("12", 1)),
        ("12", 1, "\x85", ("12", 1)),
        ("12", 1, "\x9b", ("12", 1)),
        ("12", 1, "\x1b[A", ("12", 1)),
        ("12", 1, "\x1b[B", ("12", 1)),
        ("12", 1, "\x1b[5~", ("12", 1)),
        ("12", 1, "\x1b[6~", ("12", 1)),
        ("12", 1, "", ("12", 1)),
        ("12", 1, "ab", ("12", 1)),
    ],
)
def test_field_keys_edit_the_text_and_keep_the_editor_open(cfg, text, cursor, key, after):
    state = scalar(cfg, text, cursor)
    assert cfg._handle_scalar_editor(state, key, {}) == (False, "")
    assert (state["input_buffer"], state["cursor_index"]) == after
    assert state["sample_value"] == 8 and state["kind"] == "scalar"


@pytest.mark.parametrize(
    "name, sample, text, stored",
    [
        ("max_dendrites", 8, " 12 ", 12),
        ("candidate_weight_init_multiplier", 0.01, "1e-3", 0.001),
        ("learn_dendrites_live", False, " Yes", True),
    ],
)
def test_enter_parses_to_the_type_of_the_value_and_stores_it_run_wide(
    cfg, fresh_nvc, name, sample, text, stored
):
    state = scalar(cfg, text, 0, name=name, sample=sample)
    assert cfg._handle_scalar_editor(state, "\r", {}) == (True, "")
    value = getattr(fresh_nvc, "get_" + name)()
    assert value == stored and type(value) is type(stored)


WHOLE = "a whole number is wanted, such as 8"
NUMBER = "a number is wanted, such as 0.5 or 1e-3"
FINITE = "a finite number is wanted, such as 0.5 or 1e-3"
TOO_LONG = "the number is too long: a whole number of at most 4300 digits is wanted"


@pytest.mark.parametrize("scope_key", [None, ".fc"], ids=["run-wide", "override"])
@pytest.mark.parametrize(
    "name, sample, text, wanted",
    [
        ("max_dendrites", 8, "12.5", WHOLE),
        ("max_dendrites", 8, "", WHOLE),
        ("max_dendrites", 8, "abc", WHOLE),
        ("max_dendrites", 8, "1e3", WHOLE),
        ("max_dendrites", 8, "9" * 5000, TOO_LONG),
        ("max_dendrites", 8, "-1_" + "0" * 4400, TOO_LONG),
        ("max_dendrites", 8, "9" * 5000 + "x", WHOLE),
        ("candidate_weight_init_multiplier", 0.01, "abc", NUMBER),
        ("candidate_weight_init_multiplier", 0.01, "0,5", NUMBER),
        ("candidate_weight_init_multiplier", 0.01, "nan", FINITE),
        ("candidate_weight_init_multiplier", 0.01, " NaN ", FINITE),
        ("candidate_weight_init_multiplier", 0.01, "inf", FINITE),
        ("candidate_weight_init_multiplier", 0.01, "-Infinity", FINITE),
        ("candidate_weight_init_multiplier", 0.01, "1e400", FINITE),
        ("learn_dendrites_live", False, "maybe", "Expected boolean value (true/false)."),
    ],
)
def test_text_that_does_not_parse_keeps_the_editor_open_on_the_text_and_says_what_is_wanted(
    cfg, fresh_nvc, name, sample, text, wanted, scope_key
):
    overrides = {}
    before = getattr(fresh_nvc, "get_" + name)()
    state = scalar(cfg, text, 1, name=name, sample=sample, scope_key=scope_key)
    assert cfg._handle_scalar_editor(state, "\r", overrides) == (False, f"Invalid value for {name}: {wanted}")
    assert (state["input_buffer"], state["cursor_index"]) == (text, 1)
    assert overrides == {} and getattr(fresh_nvc, "get_" + name)() == before


def test_a_refused_number_put_right_is_stored(cfg, fresh_nvc):
    state = scalar(cfg, "12x", 3)
    assert cfg._handle_scalar_editor(state, "\r", {})[0] is False
    assert cfg._handle_scalar_editor(state, BACKSPACE, {}) == (False, "")
    assert cfg._handle_scalar_editor(state, "\r", {}) == (True, "")
    assert fresh_nvc.get_max_dendrites() == 12


def test_the_frame_says_what_is_wanted_until_the_next_key(cfg, capsys, wide_terminal, frame_rows):
    state = scalar(cfg, "x", 1)
    cfg._handle_scalar_editor(state, "\r", {})
    cfg._render_editor_frame(state)
    message = cfg.color_text("  Invalid value for max_dendrites: " + WHOLE, cfg.COLOR_ACCENT)
    assert frame_rows(capsys.readouterr().out)[-2:] == [cfg.dim(SCALAR_HINT), message]
    cfg._handle_scalar_editor(state, BACKSPACE, {})
    cfg._render_editor_frame(state)
    assert "Invalid value" not in capsys.readouterr().out


def test_escape_closes_without_storing(cfg, fresh_nvc):
    overrides = {}
    assert cfg._handle_scalar_editor(scalar(cfg, "99", 2, scope_key=".fc"), ESC, overrides) == (True, "")
    assert cfg._handle_scalar_editor(scalar(cfg, "99", 2), ESC, overrides) == (True, "")
    assert overrides == {} and fresh_nvc.get_max_dendrites() == 5


@pytest.mark.parametrize("scope_key", [".layer1.0.conv1", "Linear", ""])
def test_a_scoped_editor_stores_into_the_overrides_and_leaves_the_run_wide_value(cfg, fresh_nvc, scope_key):
    overrides = {scope_key: {"learn_dendrites_live": True}}
    assert cfg._handle_scalar_editor(scalar(cfg, "3", 1, scope_key=scope_key), "\r", overrides) == (True, "")
    assert overrides == {scope_key: {"learn_dendrites_live": True, "max_dendrites": 3}}
    assert fresh_nvc.get_max_dendrites() == 5


def test_a_setting_the_configuration_object_cannot_write_is_refused(cfg):
    state = scalar(cfg, "3", 1, name="no_such_setting", sample=1)
    assert cfg._handle_scalar_editor(state, "\r", {}) == (True, "Setting no_such_setting is not editable.")


def test_an_error_of_the_setter_is_not_caught(cfg, fresh_nvc, monkeypatch):
    def refuse(value):
        raise RuntimeError("setter broke")

    monkeypatch.setattr(fresh_nvc, "set_max_dendrites", refuse)
    with pytest.raises(RuntimeError, match="setter broke"):
        cfg._handle_scalar_editor(scalar(cfg, "3", 1), "\r", {})


def test_persist_returns_the_refusal_only_for_a_run_wide_store(cfg, fresh_nvc):
    overrides = {}
    refused = cfg._new_scalar_editor("no_such_setting", 1, None)
    assert cfg._persist_edited_value(refused, overrides, 4) == "Setting no_such_setting is not editable."
    scoped = cfg._new_scalar_editor("no_such_setting", 1, "Conv2d")
    assert cfg._persist_edited_value(scoped, overrides, 4) == ""
    assert overrides == {"Conv2d": {"no_such_setting": 4}}
    # a plain attribute without accessors is written as an attribute
    plain = cfg._new_scalar_editor("checkpoint_every_epochs", 5, None)
    assert cfg._persist_edited_value(plain, overrides, 7) == ""
    assert fresh_nvc.checkpoint_every_epochs == 7


@pytest.fixture
def wide_terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", "200")
    monkeypatch.setenv("LINES", "50")


def test_the_frame_shows_title_field_and_hint(cfg, capsys, wide_terminal, frame_rows):
    cfg._render_editor_frame(cfg._new_scalar_editor("max_dendrites", 8, None))
    lines = [
        "  " + cfg.color_text("Edit max_dendrites", "E8EEEC"),
        "",
        "  8" + cfg.make_inverted_text(" "),
        "",
        cfg.dim(SCALAR_HINT),
    ]
    out = capsys.readouterr().out
    assert out.startswith("\x1b[?2026h") and out.endswith("\x1b[?2026l")
    assert frame_rows(out) == lines


def test_the_frame_shows_the_cursor_inside_non_ascii_text(cfg, capsys, wide_terminal, frame_rows):
    cfg._render_editor_frame(scalar(cfg, "aé中", 1))
    assert "  a" + cfg.make_inverted_text("é") + "中" in frame_rows(capsys.readouterr().out)
