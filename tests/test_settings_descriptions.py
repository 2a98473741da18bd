"""Setting descriptions: buckets, help texts and tiers read from the
description file, once per process."""

import json
import os
import types

import pytest

EMPTY_RECORD = {
    "buckets": {},
    "bucket_order": [],
    "settings": {},
    "setting_labels": {},
    "setting_to_bucket": {},
    "settings_by_bucket": {},
}


def test_shipped_file_lies_beside_the_extension(cfg):
    directory = os.path.dirname(cfg.__file__)
    with open(os.path.join(directory, cfg.DESCRIPTION_FILE_NAME)) as handle:
        payload = json.load(handle)
    assert payload["buckets"]


def test_shipped_file_describes_every_run_setting(cfg, GNR, fresh_nvc, monkeypatch):
    monkeypatch.setattr(cfg, "DESCRIPTION_CACHE", None)
    data = cfg.load_description_data()
    listed = [name for bucket in data["bucket_order"] for name in data["settings_by_bucket"][bucket]]
    run_settings = set(GNR.NRVConfig._PERSISTED) | {"checkpoint_every_epochs", "using_safe_tensors"}
    assert run_settings <= set(listed)
    assert len(listed) == len(set(listed))
    for name in listed:
        assert data["setting_labels"][name] in ("impactful", "supporting")
        assert isinstance(data["settings"][name], str) and data["settings"][name]
    for bucket in data["bucket_order"]:
        assert cfg.get_bucket_description(bucket)
    # Every listed setting but the runtime-only one can be read from the object.
    values = cfg.get_all_global_parameters()
    assert set(values) == set(listed) - {"config_file"}
    assert "<unavailable>" not in values.values()
    assert {cfg.get_setting_label(name) for name in listed} == {"impactful", "supporting"}


@pytest.mark.parametrize(
    "content",
    [None, "{}", "[1, 2]", '"buckets"', "{not json", '{"buckets": [1, 2]}', '{"buckets": null}', b"\xff\xfe{"],
    ids=["missing", "empty-object", "array", "string", "invalid", "buckets-array", "buckets-null", "bytes"],
)
def test_unusable_file_gives_the_empty_record_and_keeps_it(cfg, descriptions, content):
    descriptions(content)
    first = cfg.load_description_data()
    assert first == EMPTY_RECORD
    # The cache holds for the process, even once a usable file appears.
    descriptions({"buckets": {"B": {"settings": {"x": "help"}}}})
    assert cfg.load_description_data() is first
    assert cfg.get_setting_description("x") == "No description available for x."
    assert cfg.get_setting_label("x") == "supporting"
    assert cfg.build_run_items({"B": True}) == []


def test_directory_in_place_of_file_is_absorbed(cfg, descriptions):
    descriptions(None).mkdir()
    assert cfg.load_description_data() == EMPTY_RECORD


SHAPES = {
    "top": "ignored",
    "buckets": {
        "Growth": {
            "description": "Growth help",
            "extra": "ignored",
            "settings": {
                "a": {"label": "impactful", "description": "A help"},
                "b": {"description": "B help"},
                "c": {"label": "impactful"},
                "d": 7,
                "e": {"description": 42, "label": 3},
                "shared": {"label": "Impactful", "description": "first"},
            },
        },
        "Text": "Text help",
        "Null": None,
        "NoSettings": {"description": "x"},
        "ArraySettings": {"settings": ["a"]},
        "Later": {"settings": {"shared": "second"}},
    },
}


def test_each_shape_takes_its_defaults(cfg, descriptions):
    descriptions(SHAPES)
    data = cfg.load_description_data()
    assert list(data) == list(EMPTY_RECORD)
    assert data["bucket_order"] == ["Growth", "Text", "Null", "NoSettings", "ArraySettings", "Later"]
    assert data["buckets"] == {
        "Growth": "Growth help",
        "Text": "Text help",
        "NoSettings": "x",
        "ArraySettings": "",
        "Later": "",
    }
    assert data["settings_by_bucket"] == {
        "Growth": ["a", "b", "c", "d", "e", "shared"],
        "NoSettings": [],
        "ArraySettings": [],
        "Later": ["shared"],
    }
    assert data["settings"] == {"a": "A help", "b": "B help", "c": "", "e": 42, "shared": "second"}
    assert data["setting_labels"] == {
        "a": "impactful",
        "b": "supporting",
        "c": "impactful",
        "e": "supporting",
        "shared": "supporting",
    }
    assert data["setting_to_bucket"]["shared"] == "Later"
    assert data["setting_to_bucket"]["d"] == "Growth"

    assert cfg.get_setting_description("c") == ""
    assert cfg.get_setting_description("d") == "No description available for d."
    assert cfg.get_setting_description("e") == 42
    assert cfg.get_setting_label("a") == "impactful"
    assert cfg.get_setting_label("d") == "supporting"
    assert cfg.get_setting_label("nowhere") == "supporting"
    assert cfg.get_bucket_description("ArraySettings") == ""
    assert cfg.get_bucket_description("Null") == "No description available."
    assert cfg.get_bucket_description("Missing") == "No description available."


@pytest.mark.parametrize(
    "label, tier",
    [
        ("impactful", "impactful"),
        ("  ImPaCtFuL\n", "impactful"),
        ("Impactful Hyperparameters", "impactful"),
        ("impactful \t\n hyperparameters", "impactful"),
        ("\u2003impactful\u00a0hyperparameters\u2003", "impactful"),
        ("impactful-hyperparameters", "supporting"),
        ("impactful settings", "supporting"),
        ("supporting", "supporting"),
        ("", "supporting"),
        (1, "supporting"),
        (None, "supporting"),
        (["impactful"], "supporting"),
    ],
)
def test_normalize_label(cfg, label, tier):
    assert cfg._normalize_label(label) == tier


def test_interrupt_while_reading_leaves_the_cache_empty(cfg, descriptions, monkeypatch):
    descriptions({"buckets": {"B": "help"}})

    def interrupted(handle):
        raise KeyboardInterrupt

    monkeypatch.setattr(cfg, "json", types.SimpleNamespace(load=interrupted))
    with pytest.raises(KeyboardInterrupt):
        cfg.load_description_data()
    assert cfg.DESCRIPTION_CACHE is None
    monkeypatch.setattr(cfg, "json", json)
    assert cfg.load_description_data()["bucket_order"] == ["B"]
