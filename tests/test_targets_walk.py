"""The entries of one walk of the module tree are what the module methods
give, one module at a time: named_modules(remove_duplicate=False) for the
modules, each module's named_parameters for its own and its subtree's
counts, the replaced classes for the roots; with every kind of module a
model holds (shared and tied parameters, modules that appear twice, classes
and instances that walk their own way, parameters of other kinds, real
models where their library is installed). A model of the library's plain
modules is walked without running one of the library's walk generators per
module."""

import sys

import pytest
import torch
from torch import nn


def entries_by_the_methods(GNR, model):
    """The entries as the module methods give them, one module at a time."""
    replaced = tuple(GNR.nvc.get_modules_to_replace())
    entries = []
    for name, module in model.named_modules(remove_duplicate=False):
        if name == "":
            continue
        entries.append({
            "id": "." + name,
            "name": name,
            "type_name": type(module).__name__,
            "module": module,
            "depth": name.count("."),
            "direct_param_count": sum(p.numel() for _, p in module.named_parameters(recurse=False)),
            "tree_param_count": sum(p.numel() for _, p in module.named_parameters(recurse=True)),
            "is_replaced_root": isinstance(module, replaced),
        })
    roots = [entry["id"] for entry in entries if entry["is_replaced_root"]]
    for entry in entries:
        outer = next((root for root in roots if entry["id"].startswith(root + ".")), None)
        entry["replaced_root"] = outer
        entry["in_replaced"] = outer is not None
    return entries


def as_rows(entries):
    """Each entry's fields, names and values, in their order."""
    return [list(entry.items()) for entry in entries]


# --- Models -------------------------------------------------------------------------


class OwnOrder(nn.Module):
    """A class that walks its modules its own way: children in reverse, and
    one of them once more under another name."""

    def __init__(self):
        super().__init__()
        self.a = nn.Linear(2, 2)
        self.b = nn.Sequential(nn.Linear(2, 3), nn.ReLU())

    def named_modules(self, memo=None, prefix="", remove_duplicate=True):
        yield "", self
        for name in ("b", "a", "again"):
            module = self.a if name == "a" else self.b
            yield name, module
            for child, below in module.named_children():
                yield name + "." + child, below


class Counted(nn.Parameter):
    """A parameter of a kind of its own."""


class OwnParameters(nn.Module):
    """Parameters of another kind, a parameter and a child that are None, and
    a child that yields its parameters its own way (bias first)."""

    def __init__(self):
        super().__init__()
        self.special = Counted(torch.zeros(5))
        self.plain = nn.Parameter(torch.zeros(2))
        self.register_parameter("gone", None)
        self.add_module("absent", None)
        self.doubled = nn.Linear(2, 2)
        self.doubled.named_parameters = lambda prefix="", recurse=True, remove_duplicate=True: iter(
            [("b", self.doubled.bias), ("w", self.doubled.weight)]
        )


class Looked(nn.Module):
    """A class that finds its attributes its own way."""

    def __init__(self):
        super().__init__()
        self.inner = nn.Linear(3, 1)

    def __getattribute__(self, name):
        return super().__getattribute__(name)


def odd_names():
    """Children under an empty name and under a name with a dot, which only
    a hand on the module's dict can give."""
    model = nn.Module()
    model.first = nn.Linear(2, 2)
    hidden = nn.Module()
    hidden.leaf = nn.Linear(2, 3)
    model._modules[""] = hidden
    model._modules["a.b"] = nn.Linear(3, 3)
    model.last = Looked()
    return model


def transformers_model(name):
    transformers = pytest.importorskip("transformers")
    torch.manual_seed(0)
    if name == "bert":
        config = transformers.BertConfig(
            vocab_size=50, hidden_size=8, num_hidden_layers=2, num_attention_heads=2, intermediate_size=16,
            max_position_embeddings=16,
        )
        return transformers.BertModel(config)
    if name == "gpt2":  # the head's weight is the embedding's
        config = transformers.GPT2Config(vocab_size=50, n_embd=8, n_layer=2, n_head=2, n_positions=16)
        return transformers.GPT2LMHeadModel(config)
    # t5: one embedding shared by the encoder, the decoder and the head
    config = transformers.T5Config(vocab_size=50, d_model=8, d_ff=16, d_kv=4, num_layers=2, num_heads=2)
    return transformers.T5ForConditionalGeneration(config)


FIXTURE_MODELS = ["shared_model", "tied_model", "attention_model", "deep_model", "screens_model", "encoder_stack",
                  "tied_across_levels_model"]
BUILT_MODELS = {
    "own order": OwnOrder,
    "own parameters": OwnParameters,
    "odd names": odd_names,
    "nested replaced roots": lambda: nn.Sequential(
        nn.TransformerEncoderLayer(8, 2, dim_feedforward=8), nn.Sequential(nn.MultiheadAttention(4, 2))
    ),
    "bert": lambda: transformers_model("bert"),
    "gpt2": lambda: transformers_model("gpt2"),
    "t5": lambda: transformers_model("t5"),
}


def model_named(request, name):
    return request.getfixturevalue(name) if name in FIXTURE_MODELS else BUILT_MODELS[name]()


@pytest.mark.parametrize("name", FIXTURE_MODELS + list(BUILT_MODELS))
def test_entries_are_what_the_module_methods_give(cfg, GNR, request, name):
    model = model_named(request, name)
    assert as_rows(cfg.get_module_entries(model)) == as_rows(entries_by_the_methods(GNR, model))


def test_a_replaced_class_with_a_check_of_its_own_is_asked_for_every_module(cfg, GNR, monkeypatch):
    """isinstance with a metaclass of its own may answer per module: two
    Linears, one a root."""

    class Picky(type):
        def __instancecheck__(cls, instance):
            return getattr(instance, "picked", False)

    class Marker(metaclass=Picky):
        pass

    model = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 2)))
    model[1].picked = True
    monkeypatch.setattr(GNR.nvc, "get_modules_to_replace", lambda: [Marker])
    entries = cfg.get_module_entries(model)
    assert [entry["is_replaced_root"] for entry in entries] == [False, True, False, False]
    assert as_rows(entries) == as_rows(entries_by_the_methods(GNR, model))


# --- What the walk runs ---------------------------------------------------------------

WALK_METHODS = {"named_modules", "named_parameters", "_named_members", "named_children", "modules", "children",
                "parameters"}


def library_walk_calls(call):
    """The calls of the library's own walk methods while `call()` runs."""
    module_file = nn.Module.named_modules.__code__.co_filename
    seen = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_filename == module_file and code.co_name in WALK_METHODS:
            seen.append(code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


@pytest.mark.parametrize("name", ["screens_model", "encoder_stack", "tied_across_levels_model", "bert", "t5"])
def test_plain_modules_are_walked_without_the_librarys_generators(cfg, request, name):
    model = model_named(request, name)
    assert library_walk_calls(lambda: cfg.get_module_entries(model)) == []


def test_a_module_that_walks_its_own_way_is_asked(cfg):
    model = OwnParameters()
    calls = []
    own = model.doubled.named_parameters
    model.doubled.named_parameters = lambda *args, **kwargs: calls.append(kwargs) or own(*args, **kwargs)
    (entry,) = [e for e in cfg.get_module_entries(model) if e["id"] == ".doubled"]
    # Once, for its own parameters.
    assert calls == [{"recurse": False}]
    assert entry["direct_param_count"] == 4 + 2


def test_a_library_walk_replaced_after_the_load_is_the_one_that_runs(cfg, monkeypatch):
    """named_modules replaced on the library's class: the walk asks it, as
    the general walk does."""
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    original = nn.Module.named_modules
    asked = []

    def counting(self, *args, **kwargs):
        asked.append(type(self).__name__)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(nn.Module, "named_modules", counting)
    entries = cfg.get_module_entries(model)
    assert asked[0] == "Sequential"
    assert [entry["id"] for entry in entries] == [".0", ".1"]
