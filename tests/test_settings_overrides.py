"""Per-module override scopes and the maps of override values."""

import pytest

RESTRUCTURED = "Overrides are not available inside a module that will be restructured."
NO_MODE = (
    "Overrides are only for ramulated modules. Ramulate this one first (p), "
    "or track it if you just want it monitored."
)
TRACKED = "Overrides are only for ramulated modules \u2014 this one is tracked."


def entry(module_id, type_name="Linear", is_replaced_root=False, in_replaced=False):
    return {
        "id": module_id,
        "name": module_id.rsplit(".", 1)[-1],
        "type_name": type_name,
        "module": None,
        "depth": module_id.count(".") - 1,
        "direct_param_count": 10,
        "tree_param_count": 10,
        "is_replaced_root": is_replaced_root,
        "replaced_root": module_id if is_replaced_root else None,
        "in_replaced": in_replaced,
    }


def record(eff, source, origin_id=None):
    return {"eff": eff, "source": source, "origin_id": origin_id, "overridden": []}


def inherits(origin):
    return (
        f"This module inherits {origin}'s mode. "
        f"Open overrides on {origin} to change settings for the whole subtree."
    )


@pytest.mark.parametrize(
    "target, mode, result",
    [
        (entry(".fc"), record("ramulated", "id", ".fc"), ({"kind": "id", "scope_key": ".fc"}, None)),
        (entry(".fc"), record("ramulated", "type", ".fc"), ({"kind": "type", "scope_key": "Linear"}, None)),
        (entry(".layer1.0"), record("ramulated", "inherited", ".layer1"), (None, inherits(".layer1"))),
        (entry(".layer1.0"), record("tracked", "inherited", ".layer1"), (None, inherits(".layer1"))),
        (entry(".fc"), record("tracked", "id", ".fc"), (None, TRACKED)),
        (entry(".fc"), record("tracked", "type", ".fc"), (None, TRACKED)),
        (entry(".fc"), record(None, None), (None, NO_MODE)),
        (entry(".attn", is_replaced_root=True), record("ramulated", "id", ".attn"), (None, RESTRUCTURED)),
        (entry(".attn.out", in_replaced=True), record(None, None), (None, RESTRUCTURED)),
        (entry(".fc", in_replaced=1), record("ramulated", "id", ".fc"), (None, RESTRUCTURED)),
    ],
    ids=["own-id", "type-rule", "inherited", "inherited-tracked", "tracked-id", "tracked-type", "no-mode",
         "replaced-root", "inside-replaced", "truthy-flag"],
)
def test_override_scope(cfg, target, mode, result):
    assert cfg.get_override_scope_for_entry(target, {target["id"]: mode}) == result


def test_override_scope_needs_the_entry_mode(cfg):
    with pytest.raises(KeyError):
        cfg.get_override_scope_for_entry(entry(".fc", is_replaced_root=True), {".other": record(None, None)})


def test_type_scope_is_shared_by_every_module_of_the_type(cfg):
    resolved = {".a": record("ramulated", "type", ".a"), ".b": record("ramulated", "type", ".b")}
    scopes = [cfg.get_override_scope_for_entry(entry(key, "Conv2d"), resolved)[0] for key in (".a", ".b")]
    overrides = {}
    cfg.set_module_scoped_value(overrides, scopes[0]["scope_key"], "max_dendrites", 3)
    assert cfg.get_scope_values(scopes[1]["scope_key"], overrides, {}) == {"max_dendrites": 3}


def test_scope_values_layer_edits_over_saved(cfg):
    shared_list = [1, 2]
    existing = {".fc": {"saved": 1, "both": "saved", "dims": shared_list}, "Linear": {"other": 0}}
    overrides = {".fc": {"both": "edited", "new": True}}
    values = cfg.get_scope_values(".fc", overrides, existing)
    assert values == {"saved": 1, "both": "edited", "dims": [1, 2], "new": True}
    assert list(values) == ["saved", "both", "dims", "new"]
    assert values["dims"] is shared_list
    values["saved"] = 99
    assert existing[".fc"]["saved"] == 1 and overrides == {".fc": {"both": "edited", "new": True}}
    assert cfg.get_scope_values(".none", overrides, existing) == {}


def test_set_module_scoped_value(cfg):
    overrides = {"Linear": {"max_dendrites": 2}}
    assert cfg.set_module_scoped_value(overrides, ".fc", "max_dendrites", 4) is None
    cfg.set_module_scoped_value(overrides, ".fc", "verbose", True)
    cfg.set_module_scoped_value(overrides, ".fc", "max_dendrites", 6)
    assert overrides == {"Linear": {"max_dendrites": 2}, ".fc": {"max_dendrites": 6, "verbose": True}}
