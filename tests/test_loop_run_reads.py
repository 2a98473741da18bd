"""What a configuration run reads, and when: each module's own parameters
once for the run, the selection lists once for each frame, every rule change
in the next frame, and the namespace's functions anew at every call; and the
interpreter's heap, frozen while the run lasts and given back on every way
out."""

import builtins
import collections
import gc

import pytest
import torch
from torch import nn

GETTERS = [
    "get_module_ids_to_ramulate",
    "get_module_ids_to_track",
    "get_module_names_to_ramulate",
    "get_module_names_to_track",
]
SETTERS = [name.replace("get_", "set_", 1) for name in GETTERS]


def quit_run(cfg, model):
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)


@pytest.fixture
def parameter_reads(monkeypatch):
    """Calls of named_parameters on every module, by (module, recurse)."""
    calls = collections.Counter()
    original = nn.Module.named_parameters

    def counting(self, prefix="", recurse=True, remove_duplicate=True):
        calls[id(self), recurse] += 1
        return original(self, prefix, recurse, remove_duplicate)

    monkeypatch.setattr(nn.Module, "named_parameters", counting)
    return calls


# Keys that change the rules and show every summary: an id rule, a type rule,
# the type-rules box, the save overlay (unset modules), a clear.
RULE_KEYS = ["p", "j", "j", "j", "P", "y", "y", "s", "x", "j", "t", "x", "k", "T", "j"]


def test_a_run_reads_each_modules_parameters_once(cfg, terminal, keys, screens_model, parameter_reads):
    keys.feed(*RULE_KEYS, "q", "y")
    quit_run(cfg, screens_model)
    assert len(keys.frames) == len(RULE_KEYS) + 2
    modules = [module for name, module in screens_model.named_modules() if name]
    # Once, for the entry's own count, whatever the number of frames; the
    # tree counts come from the same reads, and the root is no entry.
    assert {parameter_reads[id(module), False] for module in modules} == {1}
    assert sum(parameter_reads.values()) == len(modules)


def test_a_frame_reads_the_selection_lists_once(cfg, terminal, keys, screens_model, selection_calls):
    moves = ["j", "j", "k", "y", "j", "y", "s", "\x1b"]
    keys.feed(*moves, "q", "y")
    quit_run(cfg, screens_model)
    passes = len(moves) + 2
    # Normalisation when the run starts and at every pass; no key here edits
    # a rule, so nothing else asks.
    assert selection_calls == (GETTERS + SETTERS) * (passes + 1)


def row_of(frame, module_id):
    """The Targets row of a module in a frame without colour codes."""
    return next((line for line in frame.splitlines() if f" {module_id}  [" in line), None)


class CheckedFrames:
    """A check of each frame (for the frame_checks reader): the frame shows
    what the namespace's functions, called on their own, give for the
    configuration object as it stands."""

    def __init__(self, cfg, model):
        self.cfg = cfg
        self.entries = cfg.get_module_entries(model)
        self.checked = 0

    def __call__(self, frame, key):
        cfg = self.cfg
        frame = cfg.strip_ansi(frame)
        if "Quit without configuring?" in frame:
            return
        if "Save configuration" in frame:
            unset = cfg.unset_module_entries(self.entries, cfg.resolve_entry_modes(self.entries))
            assert ("modules have parameters but no mode" in frame) == (len(unset) > 1)
            assert all(entry["id"] in frame for entry in unset[:5])
            return
        resolved = cfg.resolve_entry_modes(self.entries)
        assert cfg.build_budget_line(self.entries, resolved) in frame
        rules = cfg.type_rule_entries(self.entries)
        assert f"[y] type rules ({len(rules)})" in frame
        unset = len(cfg.unset_module_entries(self.entries, resolved))
        assert (f"{unset} modules still need a mode" in frame) == (unset > 1)
        for line in cfg.render_type_rules_overlay(self.entries)[1:-2] if "Type rules" in frame else []:
            assert cfg.strip_ansi(line) in frame
        for entry in self.entries:
            record = resolved[entry["id"]]
            if entry["is_replaced_root"] or entry["in_replaced"] or record["eff"] is None:
                continue
            row = row_of(frame, entry["id"])
            if row is not None:
                assert f"mode={cfg.mode_verb(record['eff'])}" in row
        self.checked += 1


def test_a_frame_after_a_rule_change_shows_it(cfg, GNR, frame_checks, screens_model):
    checked = CheckedFrames(cfg, screens_model)
    frame_checks(RULE_KEYS + ["q", "y"], checked)
    quit_run(cfg, screens_model)
    assert checked.checked >= len(RULE_KEYS) - 1
    # The keys left rules behind, so the frames did show changes.
    assert GNR.nvc.get_module_ids_to_ramulate() == [".stem"]
    assert GNR.nvc.get_module_names_to_track() == ["Conv2d"]


class FloatNumel:
    def __init__(self, parameter):
        self.parameter = parameter

    def numel(self):
        return float(self.parameter.numel())


class FloatCounts(nn.Module):
    """A module whose parameters count their elements as floats."""

    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(3))

    def named_parameters(self, prefix="", recurse=True, remove_duplicate=True):
        for name, parameter in super().named_parameters(prefix, recurse, remove_duplicate):
            yield name, FloatNumel(parameter)


def test_entries_the_run_cannot_tabulate_are_drawn_through_the_namespaces_functions(cfg, GNR, frame_checks):
    model = nn.Sequential(FloatCounts(), nn.Linear(2, 2))
    assert cfg.get_module_entries(model)[0]["direct_param_count"] == 3.0
    script = ["p", "j", "P", "y", "y", "k", "t", "s", "\x1b", "q", "y"]
    checked = CheckedFrames(cfg, model)
    frame_checks(script, checked)
    quit_run(cfg, model)
    assert checked.checked == len(script) - 2
    assert GNR.nvc.get_module_ids_to_track() == [".0"]


def test_rule_values_that_are_not_plain_texts_resolve_as_the_look_ups_do(cfg, GNR, terminal, keys, deep_model):
    class Name(str):
        pass

    GNR.nvc.set_module_ids_to_ramulate([Name(".head")])
    GNR.nvc.set_module_names_to_track([Name("Conv1d")])
    keys.feed("q", "y")
    quit_run(cfg, deep_model)
    frame = keys.frames[0]
    assert "mode=ramulate" in row_of(frame, ".head")
    assert "mode=track" in row_of(frame, ".stage.block.conv")


# --- The namespace's functions, called on their own ---------------------------


def test_the_budget_line_counts_a_parameter_added_between_two_calls(cfg, GNR, deep_model):
    entries = cfg.get_module_entries(deep_model)
    GNR.nvc.set_module_ids_to_ramulate([".head"])
    resolved = cfg.resolve_entry_modes(entries)
    before = cfg.build_budget_line(entries, resolved)
    deep_model.head.extra = nn.Parameter(torch.zeros(1000))
    after = cfg.build_budget_line(entries, resolved)
    assert "+6 params" in before and "+1K params" in after
    header, body, footer, focus = cfg.render_targets_lines(entries, entries, 0, resolved, {})
    assert cfg.strip_ansi(footer[1]) == after


def test_the_functions_read_a_selection_list_changed_between_two_calls(cfg, GNR, deep_model):
    entries = cfg.get_module_entries(deep_model)
    first = cfg.resolve_entry_modes(entries)
    assert first[".stage.norm"]["eff"] is None
    assert cfg.type_rule_entries(entries) == []
    GNR.nvc.set_module_names_to_ramulate(["LayerNorm"])
    second = cfg.resolve_entry_modes(entries)
    assert second[".stage.norm"] == {"eff": "ramulated", "source": "type", "origin_id": ".stage.norm",
                                     "overridden": None}
    assert cfg.type_rule_entries(entries) == [("LayerNorm", "ramulated", 1)]
    assert ".stage.norm" not in [entry["id"] for entry in cfg.unset_module_entries(entries, second)]
    lines = cfg.render_type_rules_overlay(entries)
    assert "LayerNorm → ramulate  (1)" in cfg.strip_ansi(lines[1])


def test_mode_resolution_called_on_its_own_asks_both_look_ups_for_every_entry(cfg, deep_model, selection_calls):
    entries = cfg.get_module_entries(deep_model)
    cfg.resolve_entry_modes(entries)
    assert selection_calls == GETTERS * len(entries)


# --- The heap -------------------------------------------------------------------


class FreezeSeen:
    """The run's key reader: notes the interpreter's freeze count at every
    read, then hands over the next key (an exception is raised instead)."""

    def __init__(self, *script):
        self.script = list(script)
        self.counts = []

    def __call__(self):
        self.counts.append(gc.get_freeze_count())
        key = self.script.pop(0)
        if isinstance(key, BaseException):
            raise key
        return key


@pytest.fixture
def unfrozen_heap():
    """The test's process starts from a heap with nothing frozen, and leaves
    it so."""
    gc.unfreeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize(
    "script, raised",
    [
        (["q", "y"], SystemExit),
        (["j", KeyboardInterrupt()], SystemExit),
        (["s", "\r"], None),
        (["j", RuntimeError("key reader broke")], RuntimeError),
    ],
    ids=["quit", "ctrl-c", "save", "error"],
)
def test_the_heap_is_frozen_while_the_run_lasts_and_unfrozen_on_every_way_out(
    cfg, GNR, terminal, monkeypatch, tiny_model, unfrozen_heap, script, raised
):
    reader = FreezeSeen(*script)
    monkeypatch.setattr(cfg, "read_single_key", reader)
    if raised is None:
        cfg.set_ramulation_targets(tiny_model)
        assert GNR.nvc.get_configuration_confirmed() is True
    else:
        with pytest.raises(raised):
            cfg.set_ramulation_targets(tiny_model)
    assert min(reader.counts) > 0
    assert gc.get_freeze_count() == 0


def test_the_short_road_unfreezes_the_heap_too(cfg, terminal, monkeypatch, unfrozen_heap):
    seen = []

    def answer(prompt=""):
        seen.append(gc.get_freeze_count())
        return ""

    monkeypatch.setattr(builtins, "input", answer)
    cfg.set_ramulation_targets(nn.Linear(2, 2))
    assert seen[0] > 0
    assert gc.get_freeze_count() == 0


def test_a_heap_the_host_froze_stays_as_the_host_left_it(cfg, terminal, monkeypatch, tiny_model, unfrozen_heap):
    gc.freeze()
    reader = FreezeSeen("q", "y")
    monkeypatch.setattr(cfg, "read_single_key", reader)
    quit_run(cfg, tiny_model)
    assert min(reader.counts) > 0
    assert gc.get_freeze_count() > 0  # the host's frozen objects stay frozen


def test_the_run_freezes_through_the_modules_own_binding_of_gc(
    cfg, terminal, keys, monkeypatch, tiny_model, unfrozen_heap
):
    calls = []

    class Recording:
        def __getattr__(self, name):
            real = getattr(gc, name)

            def call(*args):
                calls.append(name)
                return real(*args)

            return call

    monkeypatch.setattr(cfg, "gc", Recording())
    keys.feed("q", "y")
    quit_run(cfg, tiny_model)
    assert calls[0] == "get_freeze_count"
    assert "freeze" in calls and calls[-1] == "unfreeze"
