"""The Targets rows in columns: the id and type name from the left, the mode
and the parameter count in columns at the window's right edge, and what
gives way, in one order, as the window narrows from 250 columns to 20.
A folded row counts the parameters of its whole subtree."""

import re
import sys

import pytest
from torch import nn
from wcwidth import wcswidth

SGR = re.compile(r"\x1b\[[0-9;]*m")
LEFT = "\x1b[D"
# The mode column is as wide as "mode=ramulate", the count column as
# "params=100.0K", two blanks between them: the mode text starts this far
# from the window's right edge.
FROM_EDGE = len("mode=ramulate  params=100.0K")


# A model whose ids are as long as a language model's
# (.encoder.layer.1.attention.self.query), and its rules: layer 1 ramulated
# by id (its modules inherit it, and its key's own track rule is ignored),
# LayerNorms tracked by type; layer 0, layer 2 and the pooler still need a
# mode. The same source builds it here and in a child on a terminal.
MODEL = """
from torch import nn


class SelfAttention(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.query, self.key, self.value = (nn.Linear(width, width) for _ in range(3))


class Attention(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.self = SelfAttention(width)
        self.dense = nn.Linear(width, width)


class Layer(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.attention = Attention(width)
        self.intermediate = nn.Linear(width, 4 * width)
        self.LayerNorm = nn.LayerNorm(width)


class Encoder(nn.Module):
    def __init__(self, width, layers):
        super().__init__()
        self.layer = nn.ModuleList([Layer(width) for _ in range(layers)])


def encoder_model(width=64, layers=3):
    model = nn.Module()
    model.encoder = Encoder(width, layers)
    model.pooler = nn.Linear(width, width)
    return model


def set_rules(nvc):
    nvc.set_module_ids_to_ramulate([".encoder.layer.1"])
    nvc.set_module_ids_to_track([".encoder.layer.1.attention.self.key"])
    nvc.set_module_names_to_track(["LayerNorm"])
"""
_built = {}
exec(MODEL, _built)
encoder_model, set_rules = _built["encoder_model"], _built["set_rules"]


# Fold layer 2's attention: the cursor goes to it by a search, then folds it.
FOLD = ["/", *".encoder.layer.2.attention", "\r", LEFT]


def body_of(cfg, frame_rows, frame):
    """The body rows of a Targets frame (between the header's rule and the
    footer's), without their codes."""
    rows = [cfg.strip_ansi(row) for row in frame_rows(frame)]
    rules = [i for i, row in enumerate(rows) if row.startswith("  ──")]
    return rows[rules[0] + 1 : rules[1]]


def targets_rows(cfg, terminal, frame_rows, monkeypatch, columns, model):
    """The body rows of a run's frame in a window of `columns`, once the
    fold is made."""
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", "60")
    script = [*FOLD, "q", "y"]
    shown = []

    def read_key():
        key = script.pop(0)
        if key == "q":
            shown.append(terminal.output())
        return key

    # Each run writes to an empty output.
    terminal.stdout.seek(0)
    terminal.stdout.truncate()
    monkeypatch.setattr(cfg, "read_single_key", read_key)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    return body_of(cfg, frame_rows, shown[0])


class Row:
    """What a shown row keeps of its entry's parts."""

    ROW = re.compile(r"^(> |  )(.)(.{4})( *)([▸▾]?)(\S+)(.*)$")

    def __init__(self, entry, text, expected):
        self.text = text
        self.entry = entry
        found = self.ROW.match(text)
        assert found, text
        # The blanks of the indent: after the blank that follows the
        # marker, which a top-level row's fold glyph takes; a row with
        # children has its glyph in its indent's last cell.
        glyph, depth = found.group(5), entry["depth"]
        self.indent = len(found.group(4)) - (0 if glyph and depth == 0 else 1)
        self.full_indent = 2 * depth - (1 if glyph and depth > 0 else 0)
        self.id = found.group(6)
        rest = found.group(7)
        self.type = "whole" if f"[{entry['type_name']}]" in rest else "cut" if "  [" in rest else "gone"
        self.notes = "(via" in rest or "is ignored" in rest
        self.fold_note = "folded" in rest
        self.whole = (self.type == "whole" and not self.id_cut
                      and (self.notes or "modules folded" in rest or not expected["notes"]))
        self.mode = expected["mode"] is not None and expected["mode"] in rest
        count = expected["count"]
        if count is None:
            self.count = None
        elif rest.rstrip().endswith(count):
            self.count = "words"
        elif rest.rstrip().endswith("  " + count.split("=")[-1]):
            self.count = "figures"
        else:
            self.count = "gone"

    @property
    def id_cut(self):
        return self.id.startswith("…")


def expected_parts(cfg, entries, resolved, folded_id):
    parts = {}
    for entry in entries:
        record = resolved[entry["id"]]
        own = entry["direct_param_count"]
        mode = "mode=" + cfg.mode_verb(record["eff"]) if record["eff"] else ("needs a mode" if own else None)
        count = None
        if entry["id"] == folded_id:
            count = "total=" + cfg.format_human_count(entry["tree_param_count"])
        elif own:
            count = "params=" + cfg.format_human_count(own)
        notes = record["source"] == "inherited" or entry["id"] == folded_id
        parts[entry["id"]] = {"mode": mode, "count": count, "notes": notes}
    return parts


def test_the_cut_order_holds_at_every_width(cfg, fresh_nvc, terminal, frame_rows, monkeypatch):
    model = encoder_model()
    set_rules(fresh_nvc)
    cfg.normalize_selection_conflicts()
    entries = cfg.get_module_entries(model)
    folded = ".encoder.layer.2.attention"
    shown = [e for e in entries if not (e["id"].startswith(folded + ".") and e["id"] != folded)]
    expected = expected_parts(cfg, entries, cfg.resolve_entry_modes(entries), folded)

    previous = None
    for columns in range(20, 251):
        texts = targets_rows(cfg, terminal, frame_rows, monkeypatch, columns, model)
        assert len(texts) == len(shown), texts
        rows = [Row(entry, text, expected[entry["id"]]) for entry, text in zip(shown, texts)]
        for row in rows:
            where = f"{columns} columns: {row.text!r}"
            assert wcswidth(row.text) <= columns, where
            # notes, then the type, then the indent, then the mode text, then
            # the start of the id, then the count, then the rest of the id
            if row.type != "whole":
                assert not row.notes, where
            if row.indent < row.full_indent:
                assert row.type == "gone", where
            if expected[row.entry["id"]]["mode"] and not row.mode:
                assert row.indent == 0 and row.type == "gone", where
            if row.id_cut:
                assert not row.mode and not row.fold_note and row.indent == 0, where
            if row.count in ("figures", "gone"):
                # an id gives its start up to its last 16 cells first
                assert row.id_cut or wcswidth(row.id) <= 16, where
            if row.count in ("words", "figures"):
                # the count ends at the window's right edge
                assert wcswidth(row.text.rstrip()) == columns, where
            if columns >= 80 and row.count is not None:
                assert row.count == "words", where
        if all(row.whole for row in rows):
            # nothing cut: every mode text stands in the one column
            starts = {wcswidth(r.text[: r.text.index(expected[r.entry["id"]]["mode"])])
                      for r in rows if r.mode and r.count}
            assert starts == {columns - FROM_EDGE}, (columns, texts)
        if previous is not None:
            # one rule: what a width shows, every wider one shows too
            for before, now in zip(previous, rows):
                where = f"{columns} columns: {before.text!r} then {now.text!r}"
                # (an id takes back what a note or count that goes frees)
                if (now.count, now.fold_note) == (before.count, before.fold_note):
                    assert len(now.id) >= len(before.id) or not before.id_cut, where
                assert now.indent >= before.indent, where
                assert ["gone", "cut", "whole"].index(now.type) >= ["gone", "cut", "whole"].index(before.type), where
                assert now.mode >= before.mode and now.notes >= before.notes, where
                if before.count is not None:
                    order = ["gone", "figures", "words"]
                    assert order.index(now.count) >= order.index(before.count), where
        previous = rows


def test_a_folded_row_counts_its_whole_subtree(cfg, terminal, keys, frame_rows, monkeypatch):
    import torch

    # The block owns a parameter of its own besides its children's: folded,
    # its row shows both, its own first; open, its own alone.
    model = nn.Module()
    model.block = nn.Sequential(nn.Linear(10, 10), nn.Linear(10, 5))
    model.block.scale = nn.Parameter(torch.ones(3))
    model.empty = nn.Sequential(nn.ReLU())
    monkeypatch.setenv("COLUMNS", "100")
    keys.feed("-", "q", "y")  # fold every row with children
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)

    [open_block] = [row for row in body_of(cfg, frame_rows, keys.raw_frames[0]) if ".block  [" in row]
    assert open_block.endswith("params=3") and "total=" not in open_block
    folded_rows = body_of(cfg, frame_rows, keys.raw_frames[1])
    # 3 on the block, 110 and 55 below it
    [folded] = [row for row in folded_rows if ".block  [" in row]
    assert folded.endswith("params=3  total=168") and wcswidth(folded) == 100, folded
    # A folded row whose subtree holds no parameters shows no total.
    [empty] = [row for row in folded_rows if ".empty  [" in row]
    assert "total=" not in empty and "folded" in empty


LONG_IDS = MODEL + """
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
set_rules(GNR.nvc)
set_ramulation_targets(encoder_model(width=768, layers=12))
"""
LEAVES = ("query", "key", "value", "dense", "intermediate", "LayerNorm", "pooler")
ID = re.compile(r"^(?:> |  ).{5} *[▸▾]?(\S+)")


@pytest.mark.parametrize("columns, rows", [(40, 12), (80, 24), (120, 30), (200, 40)])
def test_columns_on_a_terminal(terminal_child, columns, rows):
    child = terminal_child([sys.executable, "-c", LONG_IDS], columns=columns, rows=rows)
    child.wait_for("row 1 of")
    # down into layer 0's attention: long ids, with counts
    child.press(*["j"] * 5)
    child.wait_for("row 6 of")
    screen = [line.rstrip() for line in child.screen.display]
    rules = [i for i, line in enumerate(screen) if line.startswith("  ──")]
    # the rules span the window
    assert all(len(screen[i]) == columns for i in rules), screen
    body = [line for line in screen[rules[0] + 1 : rules[1]] if " more " not in line]
    leaves = [line for line in body if ID.match(line).group(1).endswith(LEAVES)]
    assert leaves, screen
    for line in leaves:
        # every module that owns parameters shows its count, at the right
        # edge: kept at 80 columns, and at 40 too for these ids
        assert re.search(r" params=[0-9.]+[KM]?$", line) and len(line) == columns, line
    if columns == 40:
        # the id goes last: a row that keeps its count has given up its
        # type, its indent and its mode text before its id's start
        for line in leaves:
            assert "[" not in line and "needs a mode" not in line and line[8] in ".…", line
    if columns >= 120:
        # nothing is cut: the mode texts stand in one column
        starts = {line.index("needs a mode") for line in body if "needs a mode" in line}
        assert starts == {columns - FROM_EDGE}, body
    child.press("\x03", last=True)
    assert child.wait_exit() == 0
