"""Effective modes: inherited over id over type rules, and the mode colours."""

import pytest


def set_rules(nvc, ids_r=(), ids_t=(), names_r=(), names_t=()):
    nvc.set_module_ids_to_ramulate(list(ids_r))
    nvc.set_module_ids_to_track(list(ids_t))
    nvc.set_module_names_to_ramulate(list(names_r))
    nvc.set_module_names_to_track(list(names_t))


def record(eff=None, source=None, origin_id=None, overridden=None):
    return {"eff": eff, "source": source, "origin_id": origin_id, "overridden": overridden}


def rule(mode, source):
    return {"mode": mode, "source": source}


# DeepNet walk: .stage (Stage), .stage.block (Block), .stage.block.conv (Conv1d),
# .stage.block.act (ReLU), .stage.norm (LayerNorm), .head (Linear).
CASES = [
    pytest.param(
        {},
        {
            ".stage": record(origin_id=".stage"),
            ".stage.block": record(origin_id=".stage.block"),
            ".head": record(origin_id=".head"),
        },
        id="no-rules",
    ),
    pytest.param(
        {"ids_t": [".head"], "names_r": ["Linear"]},
        {".head": record("tracked", "id", ".head")},
        id="id-beats-type",
    ),
    pytest.param(
        {"names_t": ["LayerNorm"]},
        {".stage.norm": record("tracked", "type", ".stage.norm"), ".stage": record(origin_id=".stage")},
        id="type-rule",
    ),
    pytest.param(
        {"ids_r": [".stage"], "names_t": ["Block"]},
        {
            ".stage": record("ramulated", "id", ".stage"),
            ".stage.block": record("ramulated", "inherited", ".stage", rule("tracked", "type")),
            ".stage.block.conv": record("ramulated", "inherited", ".stage"),
            ".stage.norm": record("ramulated", "inherited", ".stage"),
            ".head": record(origin_id=".head"),
        },
        id="ancestor-beats-type",
    ),
    pytest.param(
        {"ids_t": [".stage.block"], "ids_r": [".stage.block.conv"]},
        {
            ".stage": record(origin_id=".stage"),
            ".stage.block": record("tracked", "id", ".stage.block"),
            ".stage.block.conv": record("tracked", "inherited", ".stage.block", rule("ramulated", "id")),
            ".stage.block.act": record("tracked", "inherited", ".stage.block"),
            ".stage.norm": record(origin_id=".stage.norm"),
        },
        id="ancestor-beats-id",
    ),
    pytest.param(
        {"names_r": ["Stage"], "ids_r": [".stage.block"]},
        {
            ".stage": record("ramulated", "type", ".stage"),
            ".stage.block": record("ramulated", "inherited", ".stage", rule("ramulated", "id")),
            ".stage.block.conv": record("ramulated", "inherited", ".stage"),
        },
        id="same-mode-still-overridden",
    ),
    pytest.param(
        {"names_t": ["Block"], "ids_r": [".stage.block.conv"], "names_r": ["ReLU"]},
        {
            ".stage.block": record("tracked", "type", ".stage.block"),
            ".stage.block.conv": record("tracked", "inherited", ".stage.block", rule("ramulated", "id")),
            ".stage.block.act": record("tracked", "inherited", ".stage.block", rule("ramulated", "type")),
        },
        id="type-rule-decides-subtree",
    ),
]


@pytest.mark.parametrize("rules, expected", CASES)
def test_resolution_on_a_deep_model(cfg, fresh_nvc, deep_model, rules, expected):
    set_rules(fresh_nvc, **rules)
    entries = cfg.get_module_entries(deep_model)
    resolved = cfg.resolve_entry_modes(entries)
    assert list(resolved) == [e["id"] for e in entries]
    assert all(list(r) == ["eff", "source", "origin_id", "overridden"] for r in resolved.values())
    for module_id, want in expected.items():
        assert resolved[module_id] == want, module_id
        if want["overridden"] is not None:
            assert list(resolved[module_id]["overridden"]) == ["mode", "source"]


def test_no_inheritance_from_a_parent_listed_later_or_missing(cfg, fresh_nvc, deep_model):
    set_rules(fresh_nvc, ids_r=[".stage", ".stage.block"], names_t=["Conv1d"])
    entries = cfg.get_module_entries(deep_model)
    by_id = {e["id"]: e for e in entries}
    # The child first, its parent after.
    resolved = cfg.resolve_entry_modes([by_id[".stage.block"], by_id[".stage"]])
    assert resolved[".stage.block"] == record("ramulated", "id", ".stage.block")
    # The parent absent: the conv resolves on its own type rule.
    resolved = cfg.resolve_entry_modes(entries=[by_id[".stage"], by_id[".stage.block.conv"]])
    assert resolved[".stage.block.conv"] == record("tracked", "type", ".stage.block.conv")


def test_a_shared_module_gets_one_record_per_id(cfg, fresh_nvc, shared_model):
    set_rules(fresh_nvc, ids_r=[".encoder"])
    resolved = cfg.resolve_entry_modes(cfg.get_module_entries(shared_model))
    assert resolved[".encoder.2"] == record("ramulated", "inherited", ".encoder")
    assert resolved[".decoder.0"] == record(origin_id=".decoder.0")


def test_modules_inside_a_replaced_root_inherit_like_others(cfg, fresh_nvc, attention_model):
    set_rules(fresh_nvc, ids_r=[".block"], names_t=["NonDynamicallyQuantizableLinear"])
    resolved = cfg.resolve_entry_modes(cfg.get_module_entries(attention_model))
    assert resolved[".block.attn.out_proj"] == record(
        "ramulated", "inherited", ".block", rule("tracked", "type")
    )


def test_each_entry_reads_the_lists_anew(cfg, fresh_nvc, selection_calls, deep_model):
    entries = cfg.get_module_entries(deep_model)
    assert cfg.resolve_entry_modes(entries)[".head"]["eff"] is None
    cfg.set_module_id_mode(".head", "tracked")
    selection_calls.clear()
    resolved = cfg.resolve_entry_modes(entries)
    assert resolved[".head"]["eff"] == "tracked"
    # Every entry asks both look-ups, and each look-up reads its ramulate
    # list, then its track list only when the value is not in the first.
    expected = []
    for entry in entries:
        expected += ["get_module_ids_to_ramulate", "get_module_ids_to_track"]
        expected += ["get_module_names_to_ramulate", "get_module_names_to_track"]
    assert selection_calls == expected


def test_each_call_builds_a_new_map(cfg, deep_model):
    entries = cfg.get_module_entries(deep_model)
    first = cfg.resolve_entry_modes(entries)
    assert cfg.resolve_entry_modes(entries) is not first


def test_empty_entries_resolve_to_an_empty_map(cfg):
    assert cfg.resolve_entry_modes([]) == {}


@pytest.mark.parametrize(
    "entries, error",
    [
        ([{"type_name": "Linear"}], KeyError),
        ([{"id": ".a"}], KeyError),
        (None, TypeError),
    ],
)
def test_malformed_entries_fail(cfg, entries, error):
    with pytest.raises(error):
        cfg.resolve_entry_modes(entries)


def test_a_broken_list_getter_reaches_the_caller(cfg, fresh_nvc, monkeypatch):
    monkeypatch.setattr(fresh_nvc, "get_module_names_to_track", lambda: None)
    with pytest.raises(TypeError):
        cfg.resolve_entry_modes([{"id": ".a", "type_name": "Linear"}])


@pytest.mark.parametrize(
    "mode, colour",
    [
        ("ramulated", "00A5A5"),
        ("tracked", "8A95A0"),
        (None, "000000"),
        ("Ramulated", "000000"),
        ("", "000000"),
        (1, "000000"),
    ],
)
def test_mode_colours(cfg, mode, colour):
    assert cfg.get_color_hex_for_mode(mode=mode) == colour


def test_mode_colours_follow_the_module_constants(cfg, monkeypatch):
    monkeypatch.setattr(cfg, "COLOR_TRACK", "123456")
    assert cfg.get_color_hex_for_mode("tracked") == "123456"
