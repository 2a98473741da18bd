"""Module entries built from a real module tree."""

import pytest
import torch
from torch import nn

FIELDS = [
    "id",
    "name",
    "type_name",
    "module",
    "depth",
    "direct_param_count",
    "tree_param_count",
    "is_replaced_root",
    "replaced_root",
    "in_replaced",
]


def summary(entries):
    return [
        (e["id"], e["name"], e["type_name"], e["depth"], e["direct_param_count"], e["tree_param_count"])
        for e in entries
    ]


def replaced_flags(entries):
    return {e["id"]: (e["is_replaced_root"], e["replaced_root"], e["in_replaced"]) for e in entries}


def test_entries_follow_the_walk_with_ids_depths_and_counts(cfg, shared_model):
    entries = cfg.get_module_entries(shared_model)
    assert summary(entries) == [
        (".encoder", "encoder", "Sequential", 0, 0, 16 + 20),
        (".encoder.0", "encoder.0", "Linear", 1, 16, 16),
        (".encoder.1", "encoder.1", "ReLU", 1, 0, 0),
        (".encoder.2", "encoder.2", "Linear", 1, 20, 20),
        (".decoder", "decoder", "Sequential", 0, 0, 20 + 10),
        (".decoder.0", "decoder.0", "Linear", 1, 20, 20),
        (".decoder.1", "decoder.1", "Linear", 1, 10, 10),
    ]
    assert all(list(e) == FIELDS for e in entries)


def test_entries_refer_to_the_live_modules(cfg, shared_model):
    entries = {e["id"]: e for e in cfg.get_module_entries(shared_model)}
    assert entries[".encoder.2"]["module"] is shared_model.encoder[2]
    # The shared Linear has two ids, both naming the same object.
    assert entries[".decoder.0"]["module"] is entries[".encoder.2"]["module"]
    assert entries[".encoder"]["module"] is shared_model.encoder


def test_root_parameters_belong_to_no_entry(cfg, shared_model):
    entries = cfg.get_module_entries(shared_model)
    assert ".scale" not in {e["id"] for e in entries}
    # Top-level trees cover every parameter but the root's own.
    top = sum(e["tree_param_count"] for e in entries if e["depth"] == 0)
    assert top == 36 + 30


def test_model_without_submodules_gives_no_entries_but_asks_for_replaced_classes(cfg, fresh_nvc, monkeypatch):
    calls = []
    monkeypatch.setattr(fresh_nvc, "get_modules_to_replace", lambda: calls.append(1) or [nn.Linear])
    model = nn.Linear(2, 2)
    assert cfg.get_module_entries(model) == []
    assert calls == [1]


def test_attention_is_a_replaced_root_and_holds_its_projection(cfg, attention_model):
    entries = cfg.get_module_entries(attention_model)
    assert replaced_flags(entries) == {
        ".block": (False, None, False),
        ".block.attn": (True, None, False),
        ".block.attn.out_proj": (False, ".block.attn", True),
        ".block.proj": (False, None, False),
        ".head": (False, None, False),
    }
    by_id = {e["id"]: e for e in entries}
    assert by_id[".block.attn"]["direct_param_count"] == 192 + 24
    assert by_id[".block.attn"]["tree_param_count"] == 192 + 24 + 72


def test_empty_replaced_classes_leave_every_entry_outside(cfg, fresh_nvc, attention_model):
    fresh_nvc.set_modules_to_replace([])
    flags = replaced_flags(cfg.get_module_entries(attention_model))
    assert set(flags.values()) == {(False, None, False)}


class Outer(nn.Module):
    pass


class Inner(Outer):
    pass


def test_nested_replaced_roots_name_the_outermost_and_subclasses_count(cfg, fresh_nvc):
    model = nn.Module()
    model.a = Outer()
    model.a.b = Inner()  # a subclass of the replaced class
    model.a.b.c = nn.Linear(1, 1)
    model.layer1 = Outer()
    model.layer10 = nn.Module()
    model.layer10.conv = nn.Conv1d(1, 1, 1)
    fresh_nvc.set_modules_to_replace([Outer])
    assert replaced_flags(cfg.get_module_entries(model)) == {
        ".a": (True, None, False),
        ".a.b": (True, ".a", True),
        ".a.b.c": (False, ".a", True),
        ".layer1": (True, None, False),
        ".layer10": (False, None, False),
        ".layer10.conv": (False, None, False),
    }


def test_replaced_classes_may_come_from_any_iterable(cfg, fresh_nvc, attention_model, monkeypatch):
    monkeypatch.setattr(fresh_nvc, "get_modules_to_replace", lambda: iter([nn.Linear]))
    flags = replaced_flags(cfg.get_module_entries(attention_model))
    assert flags[".head"] == (True, None, False)
    # The attention's projection subclasses Linear: a root of its own.
    assert flags[".block.attn.out_proj"] == (True, None, False)


class BadWalk(nn.Module):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def named_modules(self, remove_duplicate=True):
        assert remove_duplicate is False
        return iter(self._items)


@pytest.mark.parametrize(
    "items, error",
    [
        ([("", None, None)], ValueError),
        ([("",)], ValueError),
        ([7], TypeError),
    ],
)
def test_walk_items_must_be_pairs(cfg, items, error):
    with pytest.raises(error):
        cfg.get_module_entries(BadWalk(items))


def test_a_replaced_class_that_is_not_a_class_fails(cfg, fresh_nvc, shared_model):
    fresh_nvc.set_modules_to_replace(["Linear"])
    with pytest.raises(TypeError):
        cfg.get_module_entries(shared_model)


def test_a_failing_replaced_list_reaches_the_caller(cfg, fresh_nvc, shared_model, monkeypatch):
    monkeypatch.setattr(fresh_nvc, "get_modules_to_replace", lambda: None)
    with pytest.raises(TypeError):
        cfg.get_module_entries(shared_model)


def test_entries_take_the_model_by_keyword(cfg, tied_model):
    entries = cfg.get_module_entries(model=tied_model)
    # Both tied modules count the shared weight in their own entry.
    assert summary(entries) == [
        (".embed", "embed", "Embedding", 0, 40, 40),
        (".head", "head", "Linear", 0, 40, 40),
    ]


@pytest.mark.parametrize(
    "module_id, parent",
    [
        (".a", None),
        ("", None),
        (".a.b", ".a"),
        (".a.b.c", ".a.b"),
        (".layer1.0.conv1", ".layer1.0"),
        ("x.a.b", ".a"),  # the first part is dropped whatever it holds
        ("..b", "."),
    ],
)
def test_parent_module_id(cfg, module_id, parent):
    assert cfg.get_parent_module_id(module_id=module_id) == parent


def test_parent_module_id_needs_text(cfg):
    with pytest.raises(AttributeError):
        cfg.get_parent_module_id(5)
    with pytest.raises(TypeError):
        cfg.get_parent_module_id(b".a.b")


def test_parameters_are_summed_with_numel(cfg):
    model = nn.Module()
    model.p = nn.Module()
    model.p.w = nn.Parameter(torch.zeros(2, 3, 4))
    (entry,) = cfg.get_module_entries(model)
    assert entry["direct_param_count"] == 24


@pytest.mark.parametrize(
    "model",
    ["shared_model", "tied_model", "attention_model", "deep_model", "screens_model", "vit",
     "tied_across_levels_model"],
)
def test_tree_counts_are_what_named_parameters_with_recursion_counts(cfg, request, model):
    model = request.getfixturevalue(model)
    for entry in cfg.get_module_entries(model):
        expected = sum(p.numel() for _, p in entry["module"].named_parameters(recurse=True))
        assert entry["tree_param_count"] == expected, entry["id"]
