"""Summaries of the selection: type rules, modules without a mode, the budget line."""

import pytest
import torch
from torch import nn


def budget(added, total, pct):
    return f"Ramulation budget:  +{added} params per dendrite cycle  \u00b7  model {total}  (+{pct}% / cycle)"


@pytest.mark.parametrize(
    "value, text",
    [
        (0, "0"),
        (999, "999"),
        (-5000, "-5000"),
        (1000, "1K"),
        (1049, "1K"),
        (1050, "1.1K"),
        (1250, "1.2K"),  # an exact tie goes to the even digit
        (99_950, "100K"),
        (999_950, "1000K"),  # no carry into the next unit
        (999_949, "999.9K"),
        (1_000_000, "1M"),
        (1_500_000, "1.5M"),
        (999_950_000, "1000M"),
        (1_000_000_000, "1B"),
        (10**12, "1000B"),
    ],
)
def test_format_human_count(cfg, value, text):
    assert cfg.format_human_count(value=value) == text


def test_format_human_count_needs_a_comparable_value(cfg):
    with pytest.raises(TypeError):
        cfg.format_human_count("12")


# Type rules ----------------------------------------------------------------------


def test_no_type_rules_gives_an_empty_list(cfg, shared_model):
    assert cfg.type_rule_entries(cfg.get_module_entries(shared_model)) == []


def test_type_rules_are_sorted_within_each_mode_and_count_entries(cfg, fresh_nvc, shared_model):
    fresh_nvc.set_module_names_to_ramulate(["Linear", "Conv2d", "linear"])
    fresh_nvc.set_module_names_to_track(["ReLU", "Dropout"])
    rules = cfg.type_rule_entries(entries=cfg.get_module_entries(shared_model))
    # The shared Linear counts once per id.
    assert rules == [
        ("Conv2d", "ramulated", 0),
        ("Linear", "ramulated", 4),
        ("linear", "ramulated", 0),
        ("Dropout", "tracked", 0),
        ("ReLU", "tracked", 1),
    ]
    assert fresh_nvc.get_module_names_to_ramulate() == ["Linear", "Conv2d", "linear"]


def test_type_rule_counts_leave_out_modules_inside_replaced_roots(cfg, fresh_nvc, attention_model):
    fresh_nvc.set_module_names_to_ramulate(
        ["MultiheadAttention", "NonDynamicallyQuantizableLinear", "Linear"]
    )
    rules = cfg.type_rule_entries(cfg.get_module_entries(attention_model))
    assert rules == [
        ("Linear", "ramulated", 2),
        ("MultiheadAttention", "ramulated", 1),
        ("NonDynamicallyQuantizableLinear", "ramulated", 0),
    ]


def test_a_name_in_both_lists_gives_two_rules(cfg, fresh_nvc, tied_model):
    fresh_nvc.set_module_names_to_ramulate(["Embedding"])
    fresh_nvc.set_module_names_to_track(["Embedding"])
    assert cfg.type_rule_entries(cfg.get_module_entries(tied_model)) == [
        ("Embedding", "ramulated", 1),
        ("Embedding", "tracked", 1),
    ]


# Modules without a mode ---------------------------------------------------------------


def test_unset_entries_own_parameters_and_have_no_mode(cfg, fresh_nvc, attention_model):
    entries = cfg.get_module_entries(attention_model)
    unset = cfg.unset_module_entries(entries, cfg.resolve_entry_modes(entries))
    # .block owns nothing; the attention is a replaced root and its projection
    # lies inside it.
    assert [e["id"] for e in unset] == [".block.proj", ".head"]
    assert unset[0] is entries[3]

    fresh_nvc.set_module_ids_to_track([".head"])
    resolved = cfg.resolve_entry_modes(entries)
    assert [e["id"] for e in cfg.unset_module_entries(entries=entries, resolved=resolved)] == [".block.proj"]

    fresh_nvc.set_module_ids_to_ramulate([".block"])
    assert cfg.unset_module_entries(entries, cfg.resolve_entry_modes(entries)) == []


def test_unset_looks_up_records_only_for_candidates(cfg, shared_model):
    entries = cfg.get_module_entries(shared_model)
    # No records at all: the parameter-less containers and the ReLU never
    # reach the look-up, the first Linear does.
    with pytest.raises(KeyError):
        cfg.unset_module_entries(entries, {})
    without_params = [e for e in entries if e["direct_param_count"] == 0]
    assert cfg.unset_module_entries(without_params, {}) == []


# The budget line ----------------------------------------------------------------------


def test_budget_of_no_entries(cfg):
    assert cfg.build_budget_line([], {}) == budget("0", "0", "0.0")


class TwoTensors(nn.Module):
    def __init__(self):
        super().__init__()
        self.big = nn.Module()
        self.big.w = nn.Parameter(torch.empty(1_500_000))
        self.rest = nn.Module()
        self.rest.w = nn.Parameter(torch.empty(8_500_000))


def test_budget_of_a_partly_ramulated_model(cfg, fresh_nvc):
    entries = cfg.get_module_entries(TwoTensors())
    fresh_nvc.set_module_ids_to_ramulate([".big"])
    assert cfg.build_budget_line(entries, cfg.resolve_entry_modes(entries)) == budget("1.5M", "10M", "15.0")


def test_budget_counts_a_shared_module_once(cfg, fresh_nvc, shared_model):
    entries = cfg.get_module_entries(shared_model)
    fresh_nvc.set_module_ids_to_ramulate([".encoder", ".decoder"])
    # 16 + 20 + 10 elements; the shared Linear and the root's own tensor once
    # and not at all.
    line = cfg.build_budget_line(entries=entries, resolved=cfg.resolve_entry_modes(entries))
    assert line == budget("46", "46", "100.0")


def test_budget_counts_tied_weights_once_in_each_sum(cfg, fresh_nvc, tied_model):
    entries = cfg.get_module_entries(tied_model)
    fresh_nvc.set_module_ids_to_ramulate([".embed"])
    fresh_nvc.set_module_ids_to_track([".head"])
    assert cfg.build_budget_line(entries, cfg.resolve_entry_modes(entries)) == budget("40", "40", "100.0")
    fresh_nvc.set_module_ids_to_ramulate([])
    assert cfg.build_budget_line(entries, cfg.resolve_entry_modes(entries)) == budget("0", "40", "0.0")


def test_budget_reads_the_modules_anew(cfg, fresh_nvc, deep_model):
    entries = cfg.get_module_entries(deep_model)
    fresh_nvc.set_module_names_to_ramulate(["Linear"])
    resolved = cfg.resolve_entry_modes(entries)
    before = cfg.build_budget_line(entries, resolved)
    assert before == budget("6", "16", "37.5")
    deep_model.head.extra = nn.Parameter(torch.zeros(4))
    assert cfg.build_budget_line(entries, resolved) == budget("10", "20", "50.0")
    assert entries[-1]["direct_param_count"] == 6


def test_budget_takes_ramulation_from_the_resolved_map_only(cfg, deep_model):
    entries = cfg.get_module_entries(deep_model)
    resolved = {e["id"]: {"eff": "ramulated" if e["id"] == ".stage.norm" else None} for e in entries}
    assert cfg.build_budget_line(entries, resolved) == budget("4", "16", "25.0")


def test_budget_needs_a_record_for_every_entry(cfg, deep_model):
    entries = cfg.get_module_entries(deep_model)
    resolved = cfg.resolve_entry_modes(entries)
    del resolved[".stage.block.act"]
    with pytest.raises(KeyError):
        cfg.build_budget_line(entries, resolved)


def test_budget_rejects_parameter_items_that_are_not_pairs(cfg):
    class Odd(nn.Module):
        def named_parameters(self, prefix="", recurse=True, remove_duplicate=True):
            return iter([("w", torch.zeros(1), "extra")])

    entries = [{"id": ".odd", "module": Odd()}]
    with pytest.raises(ValueError):
        cfg.build_budget_line(entries, {".odd": {"eff": None}})
