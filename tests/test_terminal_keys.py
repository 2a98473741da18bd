"""Key roles: arrows, pages, Home and End, Delete, Enter, Tab and Space in every
encoding a terminal sends."""

import pytest

PREDICATES = [
    "is_up_key",
    "is_down_key",
    "is_left_key",
    "is_right_key",
    "is_page_up_key",
    "is_page_down_key",
    "is_delete_key",
    "is_enter_key",
    "is_tab_key",
    "is_select_key",
    "is_home_key",
    "is_end_key",
]

# key -> the predicates that hold for it (all others must not)
CASES = [
    ("", set()),
    ("\x1b", set()),
    ("k", {"is_up_key"}),
    ("j", {"is_down_key"}),
    ("K", set()),
    ("J", set()),
    ("h", set()),
    ("\x1b[A", {"is_up_key"}),
    ("\x1bOA", {"is_up_key"}),
    ("\x1b[1;5A", {"is_up_key"}),
    ("\x1bO5A", set()),
    ("\x1b[B", {"is_down_key"}),
    ("\x1bOB", {"is_down_key"}),
    ("\x1b[1;2B", {"is_down_key"}),
    ("\x1b[D", {"is_left_key"}),
    ("\x1bOD", {"is_left_key"}),
    ("\x1b[C", {"is_right_key"}),
    ("\x1bOC", {"is_right_key"}),
    ("\x1b[1;5C", {"is_right_key"}),
    # an arrow even though it contains "[5": it does not end with "~"
    ("\x1b[5;1C", {"is_right_key"}),
    ("\x1b[5~", {"is_page_up_key"}),
    ("\x1b[5;5~", {"is_page_up_key"}),
    ("\x1b[15~", set()),
    ("\x1b[6~", {"is_page_down_key"}),
    ("\x1b[6;2~", {"is_page_down_key"}),
    ("\x1b[3~", {"is_delete_key"}),
    ("\x1b[3;2~", {"is_delete_key"}),
    ("[3~", set()),
    ("A", set()),
    ("\r", {"is_enter_key", "is_select_key"}),
    ("\n", {"is_enter_key", "is_select_key"}),
    ("\r\n", set()),
    (" ", {"is_select_key"}),
    ("\t", {"is_tab_key"}),
    # Home and End in the encodings terminals send: CSI and SS3 letters, and
    # the numbered forms, with modifier parameters as the other numbered keys
    ("\x1b[H", {"is_home_key"}),
    ("\x1bOH", {"is_home_key"}),
    ("\x1b[1~", {"is_home_key"}),
    ("\x1b[7~", {"is_home_key"}),
    ("\x1b[1;5H", {"is_home_key"}),
    ("\x1b[1;2~", {"is_home_key"}),
    ("\x1b[7^", set()),
    ("\x1bO5H", set()),
    ("\x1b[F", {"is_end_key"}),
    ("\x1bOF", {"is_end_key"}),
    ("\x1b[4~", {"is_end_key"}),
    ("\x1b[8~", {"is_end_key"}),
    ("\x1b[1;3F", {"is_end_key"}),
    ("\x1b[4;5~", {"is_end_key"}),
    ("H", set()),
    ("F", set()),
    # a numbered key is named by its whole first parameter: function keys
    # whose numbers begin with the same digit are none of these
    ("\x1b[15~", set()),
    ("\x1b[17~", set()),
    ("\x1b[18~", set()),
    ("\x1b[11~", set()),
    ("\x1b[33~", set()),
    ("\x1b[34~", set()),
    ("\x1b[53~", set()),
    ("\x1b[;3~", set()),
    ("\x1b[~", set()),
]


@pytest.mark.parametrize("key, roles", CASES)
def test_key_roles(cfg, key, roles):
    held = {name for name in PREDICATES if getattr(cfg, name)(key)}
    assert held == roles
    assert all(type(getattr(cfg, name)(key)) is bool for name in PREDICATES)


def test_predicates_take_the_key_by_keyword(cfg):
    assert cfg.is_up_key(key="k") is True
    assert cfg.is_tab_key(key="x") is False
