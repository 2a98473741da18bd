"""Rows of the Run settings screen: buckets in file order, impactful settings
before supporting ones with a divider between, runtime-only keys hidden."""

import pytest

BUCKETS = {
    "buckets": {
        "Mixed": {
            "settings": {
                "verbose": "supporting text",
                "max_dendrites": {"label": "impactful"},
                "history_lookback": {"label": "supporting"},
            }
        },
        "TextOnly": "just help",
        "RuntimeOnly": {"settings": {"config_file": {"label": "impactful"}}},
        "WithRuntime": {"settings": {"n_epochs_to_switch": {}, "config_file": {}, "extra_verbose": {}}},
        "AllImpactful": {
            "settings": {"improvement_threshold": {"label": "impactful"}, "switch_mode": {"label": "impactful"}}
        },
        "Shared": {"settings": {"verbose": {}, "broken": {}}},
    }
}


@pytest.fixture
def rows_file(descriptions, fresh_nvc):
    fresh_nvc.get_broken = lambda: 1 / 0
    descriptions(BUCKETS)


def bucket(name, count, expanded=False):
    return {"type": "bucket", "bucket": name, "is_expanded": expanded, "count": count}


def setting(bucket_name, name, value):
    return {"type": "setting", "bucket": bucket_name, "name": name, "value": value}


def test_collapsed_buckets_give_one_row_each(cfg, rows_file):
    assert cfg.build_run_items({}) == [
        bucket("Mixed", 3),
        bucket("WithRuntime", 2),
        bucket("AllImpactful", 2),
        bucket("Shared", 2),
    ]


def test_expanded_buckets_sort_by_tier(cfg, rows_file, fresh_nvc):
    fresh_nvc.set_max_dendrites(8)
    flags = {name: True for name in ("Mixed", "TextOnly", "RuntimeOnly", "WithRuntime", "AllImpactful", "Shared")}
    flags["Unknown"] = True
    assert cfg.build_run_items(flags) == [
        bucket("Mixed", 3, True),
        setting("Mixed", "max_dendrites", 8),
        {"type": "divider", "bucket": "Mixed"},
        setting("Mixed", "verbose", False),
        setting("Mixed", "history_lookback", 1),
        bucket("WithRuntime", 2, True),
        setting("WithRuntime", "n_epochs_to_switch", 10),
        setting("WithRuntime", "extra_verbose", False),
        bucket("AllImpactful", 2, True),
        setting("AllImpactful", "improvement_threshold", 0.0001),
        setting("AllImpactful", "switch_mode", fresh_nvc.DOING_HISTORY),
        bucket("Shared", 2, True),
        setting("Shared", "verbose", False),
        setting("Shared", "broken", "<unavailable>"),
    ]


@pytest.mark.parametrize("flag, expanded", [(1, True), (0, False), (None, False), ("", False)])
def test_flags_are_kept_as_stored(cfg, rows_file, flag, expanded):
    rows = cfg.build_run_items({"Shared": flag})
    shared = [row for row in rows if row["bucket"] == "Shared"]
    assert shared[0]["is_expanded"] is flag
    assert len(shared) == (3 if expanded else 1)


def test_values_are_read_anew_every_call(cfg, rows_file, fresh_nvc):
    assert cfg.build_run_items({"Shared": True})[-2]["value"] is False
    fresh_nvc.set_verbose(True)
    assert cfg.build_run_items({"Shared": True})[-2]["value"] is True


def test_empty_descriptions_give_no_rows(cfg, descriptions):
    descriptions({})
    assert cfg.build_run_items({"Anything": True}) == []


def test_shipped_rows(cfg, monkeypatch):
    monkeypatch.setattr(cfg, "DESCRIPTION_CACHE", None)
    data = cfg.load_description_data()
    expanded = {name: True for name in data["bucket_order"]}
    rows = cfg.build_run_items(expanded)
    assert [row["bucket"] for row in rows if row["type"] == "bucket"] == data["bucket_order"]
    names = [row["name"] for row in rows if row["type"] == "setting"]
    assert "config_file" not in names
    for index, row in enumerate(rows):
        if row["type"] == "divider":
            assert rows[index - 1]["type"] == "setting" and rows[index + 1]["type"] == "setting"
    assert all(row["value"] != "<unavailable>" for row in rows if row["type"] == "setting")
