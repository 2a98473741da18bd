"""The four selection lists: duplicates, conflicts, rule toggles and clearing."""

import pytest

IDS = ("get_module_ids_to_ramulate", "get_module_ids_to_track")
NAMES = ("get_module_names_to_ramulate", "get_module_names_to_track")
SET_IDS = ("set_module_ids_to_ramulate", "set_module_ids_to_track")
SET_NAMES = ("set_module_names_to_ramulate", "set_module_names_to_track")


def lists(nvc):
    return (
        nvc.get_module_ids_to_ramulate(),
        nvc.get_module_ids_to_track(),
        nvc.get_module_names_to_ramulate(),
        nvc.get_module_names_to_track(),
    )


def set_lists(nvc, ids_r=(), ids_t=(), names_r=(), names_t=()):
    nvc.set_module_ids_to_ramulate(list(ids_r))
    nvc.set_module_ids_to_track(list(ids_t))
    nvc.set_module_names_to_ramulate(list(names_r))
    nvc.set_module_names_to_track(list(names_t))


# Duplicates and normalisation -------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        (["b", "a", "b", "c", "a"], ["b", "a", "c"]),
        ([], []),
        (("x", "y", "x"), ["x", "y"]),
        (iter(["q", "q"]), ["q"]),
    ],
)
def test_dedupe_keeps_first_occurrences_in_a_new_list(cfg, values, expected):
    result = cfg.dedupe_list(values)
    assert result == expected
    assert type(result) is list and result is not values


def test_dedupe_of_a_list_without_repeats_is_a_copy(cfg):
    values = ["a", "b"]
    result = cfg.dedupe_list(values=values)
    assert result == values and result is not values


def test_dedupe_rejects_unhashable_values(cfg):
    with pytest.raises(TypeError):
        cfg.dedupe_list(["a", ["b"]])


def test_normalise_removes_repeats_and_lets_ramulate_win(cfg, fresh_nvc, selection_calls):
    set_lists(
        fresh_nvc, [".a", ".a", ".b"], [".b", ".c", ".c", ".b"], ["Linear", "Linear"], ["Linear", "ReLU"]
    )
    selection_calls.clear()
    assert cfg.normalize_selection_conflicts() is None
    assert selection_calls == [*IDS, *NAMES, *SET_IDS, *SET_NAMES]
    assert lists(fresh_nvc) == ([".a", ".b"], [".c"], ["Linear"], ["ReLU"])


def test_normalise_rewrites_lists_that_are_already_clean(cfg, fresh_nvc, selection_calls):
    set_lists(fresh_nvc, [".a"], [".b"], ["Linear"], ["ReLU"])
    before = lists(fresh_nvc)
    selection_calls.clear()
    cfg.normalize_selection_conflicts()
    assert selection_calls == [*IDS, *NAMES, *SET_IDS, *SET_NAMES]
    assert lists(fresh_nvc) == before


def test_id_and_type_rules_of_different_modes_are_no_conflict(cfg, fresh_nvc):
    set_lists(fresh_nvc, ids_t=[".a"], names_r=["Linear"])
    cfg.normalize_selection_conflicts()
    assert lists(fresh_nvc) == ([], [".a"], ["Linear"], [])


# Setting and toggling rules ----------------------------------------------------

# The value "v" beside the other values "r0" (held twice) and "t0":
# (ramulate list, track list) before, mode, (ramulate list, track list) after.
TRANSITIONS = [
    ((["r0", "r0"], ["t0"]), "ramulated", (["r0", "v"], ["t0"])),
    ((["r0", "r0"], ["t0"]), "tracked", (["r0"], ["t0", "v"])),
    ((["r0", "r0"], ["t0"]), None, (["r0"], ["t0"])),
    ((["v", "r0", "r0"], ["t0"]), "ramulated", (["r0"], ["t0"])),
    ((["v", "r0", "r0"], ["t0"]), "tracked", (["r0"], ["t0", "v"])),
    ((["v", "r0", "r0"], ["t0"]), "Ramulated", (["v", "r0"], ["t0"])),
    ((["r0", "r0"], ["v", "t0"]), "ramulated", (["r0", "v"], ["t0"])),
    ((["r0", "r0"], ["v", "t0"]), "tracked", (["r0"], ["t0"])),
    ((["r0", "r0"], ["v", "t0"]), "", (["r0"], ["v", "t0"])),
    ((["v", "r0", "r0"], ["v", "t0"]), "ramulated", (["r0"], ["v", "t0"])),
    ((["v", "r0", "r0"], ["v", "t0"]), "tracked", (["v", "r0"], ["t0"])),
    ((["v", "r0", "r0"], ["v", "t0"]), 3, (["v", "r0"], ["v", "t0"])),
]


@pytest.mark.parametrize(
    "setter, getters, setters",
    [("set_module_id_mode", IDS, SET_IDS), ("set_module_name_mode", NAMES, SET_NAMES)],
)
@pytest.mark.parametrize("before, mode, after", TRANSITIONS)
def test_rule_set_and_toggle(cfg, fresh_nvc, selection_calls, setter, getters, setters, before, mode, after):
    getattr(fresh_nvc, setters[0])(before[0])
    getattr(fresh_nvc, setters[1])(before[1])
    selection_calls.clear()

    assert getattr(cfg, setter)("v", mode) is None

    assert selection_calls == [*getters, *setters]
    assert (getattr(fresh_nvc, getters[0])(), getattr(fresh_nvc, getters[1])()) == after


def test_rule_edits_touch_only_their_own_pair(cfg, fresh_nvc):
    set_lists(fresh_nvc, [".a"], [], ["Linear"], [])
    cfg.set_module_id_mode(module_id=".a", mode="tracked")
    cfg.set_module_name_mode(module_type_name="Conv2d", mode="tracked")
    assert lists(fresh_nvc) == ([], [".a"], ["Linear"], ["Conv2d"])


# Looking up explicit modes -----------------------------------------------------


def test_id_lookup_in_both_lists_reads_only_the_ramulate_list(cfg, fresh_nvc, selection_calls):
    set_lists(fresh_nvc, [".a"], [".a", ".b"])
    selection_calls.clear()
    assert cfg.get_id_mode(".a") == "ramulated"
    assert selection_calls == [IDS[0]]
    selection_calls.clear()
    assert cfg.get_id_mode(module_id=".b") == "tracked"
    assert cfg.get_id_mode(".z") is None
    assert selection_calls == [*IDS, *IDS]


def test_name_lookup_reads_the_type_name_lists(cfg, fresh_nvc, selection_calls):
    set_lists(fresh_nvc, [".a"], [], ["Linear"], ["ReLU"])
    selection_calls.clear()
    assert cfg.get_name_mode("Linear") == "ramulated"
    assert cfg.get_name_mode(module_type_name="ReLU") == "tracked"
    assert cfg.get_name_mode(".a") is None
    assert selection_calls == [NAMES[0], *NAMES, *NAMES]


# Clearing the rule of one module ------------------------------------------------


def test_clear_removes_the_id_rule_then_the_type_rule_then_nothing(cfg, fresh_nvc, selection_calls):
    entry = {"id": ".enc.0", "type_name": "Linear"}
    set_lists(fresh_nvc, [".x", ".enc.0"], [".y"], ["Conv1d"], ["Linear", "ReLU"])
    selection_calls.clear()

    assert cfg.clear_module_mode(entry) == "cleared .enc.0"
    assert selection_calls == [*IDS, IDS[0], *SET_IDS]
    assert lists(fresh_nvc) == ([".x"], [".y"], ["Conv1d"], ["Linear", "ReLU"])
    selection_calls.clear()

    assert cfg.clear_module_mode(entry=entry) == "cleared the Linear type rule"
    assert selection_calls == [*IDS, *IDS, NAMES[0], NAMES[1], NAMES[0], SET_NAMES[0], NAMES[1], SET_NAMES[1]]
    assert lists(fresh_nvc) == ([".x"], [".y"], ["Conv1d"], ["ReLU"])
    selection_calls.clear()

    assert cfg.clear_module_mode(entry) == "nothing to clear on this module"
    assert selection_calls == [*IDS, *IDS, *NAMES]
    assert lists(fresh_nvc) == ([".x"], [".y"], ["Conv1d"], ["ReLU"])


def test_clear_takes_an_id_out_of_both_lists(cfg, fresh_nvc):
    set_lists(fresh_nvc, [".a", ".b", ".a"], [".a", ".c", ".c"], ["Linear"], ["Linear"])
    assert cfg.clear_module_mode({"id": ".a", "type_name": "Linear"}) == "cleared .a"
    # Only the cleared id goes; other repeats stay for the next normalisation.
    assert lists(fresh_nvc) == ([".b"], [".c", ".c"], ["Linear"], ["Linear"])


def test_clear_of_a_type_in_both_lists_removes_it_from_both(cfg, fresh_nvc):
    set_lists(fresh_nvc, names_r=["ReLU", "Linear"], names_t=["Linear"])
    assert cfg.clear_module_mode({"id": ".a", "type_name": "Linear"}) == "cleared the Linear type rule"
    assert lists(fresh_nvc) == ([], [], ["ReLU"], [])


def test_a_module_that_only_inherits_has_nothing_to_clear(cfg, fresh_nvc, deep_model):
    set_lists(fresh_nvc, ids_r=[".stage"])
    entries = {e["id"]: e for e in cfg.get_module_entries(deep_model)}
    assert cfg.resolve_entry_modes(list(entries.values()))[".stage.block"]["eff"] == "ramulated"
    assert cfg.clear_module_mode(entries[".stage.block"]) == "nothing to clear on this module"
    assert lists(fresh_nvc) == ([".stage"], [], [], [])


@pytest.mark.parametrize("entry", [{"type_name": "Linear"}, {"id": ".a"}])
def test_clear_reads_both_fields_before_any_list(cfg, selection_calls, entry):
    with pytest.raises(KeyError):
        cfg.clear_module_mode(entry)
    assert selection_calls == []


# Broken getters -------------------------------------------------------------------

# operation, its arguments, and whether it reads each broken list
# (ids to ramulate, type names to track). Only "Linear" is to be ramulated.
OPERATIONS = [
    ("normalize_selection_conflicts", (), (True, True)),
    ("set_module_id_mode", (".a", "ramulated"), (True, False)),
    ("set_module_name_mode", ("Linear", "tracked"), (False, True)),
    ("get_id_mode", (".a",), (True, False)),
    ("get_name_mode", ("Linear",), (False, False)),  # found before the track list
    ("clear_module_mode", ({"id": ".a", "type_name": "Linear"},), (True, True)),
]


@pytest.mark.parametrize("operation, args, reads", OPERATIONS)
@pytest.mark.parametrize(
    "which, broken", [(0, "get_module_ids_to_ramulate"), (1, "get_module_names_to_track")]
)
def test_a_getter_returning_none_fails_and_writes_nothing_after(
    cfg, fresh_nvc, selection_calls, monkeypatch, operation, args, reads, which, broken
):
    set_lists(fresh_nvc, names_r=["Linear"])
    selection_calls.clear()
    monkeypatch.setattr(fresh_nvc, broken, lambda: selection_calls.append(broken))
    if not reads[which]:
        getattr(cfg, operation)(*args)
        assert broken not in selection_calls
        return
    with pytest.raises(TypeError):
        getattr(cfg, operation)(*args)
    assert selection_calls[-1] == broken


def test_setter_failure_leaves_earlier_writes_in_place(cfg, fresh_nvc, monkeypatch):
    set_lists(fresh_nvc, [".a", ".a"], [".a"], ["X", "X"], [])

    def refuse(values):
        raise RuntimeError("read-only")

    monkeypatch.setattr(fresh_nvc, "set_module_ids_to_track", refuse)
    with pytest.raises(RuntimeError, match="read-only"):
        cfg.normalize_selection_conflicts()
    assert lists(fresh_nvc) == ([".a"], [".a"], ["X", "X"], [])
