"""Long sequences of keys at random, each frame checked against what working
everything out anew gives: the rows a plain model of the folds and the
filters shows, the cursor's row, what a folded row hides, each row's mode,
the filter's count of the modules it keeps, the unset modules and the
budget as the namespace's functions give them for the configuration object
as it stands; and a search's matches, their count and their order as
match_module_entries finds them. The run keeps these from pass to pass and
works out again only what a key changes."""

import random
import re

import pytest
import torch
from torch import nn

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
PAGE_UP, PAGE_DOWN = "\x1b[5~", "\x1b[6~"
ENTER = "\r"

ROW_ID = re.compile(r"[ ▸▾](\.\S*)  \[")
FOLDED = re.compile(r"▸ (\d+) modules? folded(?:, (\d+) needs? a mode)?")


def quit_run(cfg, model):
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)


def layered_model():
    """Blocks with a replaced root, an MLP whose last Linear is shared every
    other block, a norm; one block once more under another name; encoder
    layers (a replaced root inside a row with children) and a Sequential
    that begins with a Linear around them."""
    torch.manual_seed(0)
    shared = nn.Linear(3, 3)
    model = nn.Module()
    model.stem = nn.Linear(2, 3)
    model.proj = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    model.blocks = nn.ModuleList()
    for i in range(6):
        block = nn.Module()
        block.attn = nn.MultiheadAttention(4, 2)
        block.mlp = nn.Sequential(nn.Linear(3, 3), nn.ReLU(), shared if i % 2 else nn.Linear(3, 3))
        block.norm = nn.LayerNorm(3)
        model.blocks.append(block)
    model.again = model.blocks[1]
    model.encoder = nn.Sequential(*[nn.TransformerEncoderLayer(4, 2, dim_feedforward=4) for _ in range(3)])
    model.head = nn.Linear(3, 2)
    return model


class Frame:
    """A Targets frame as text: its body rows' ids, the cursor's, the rule's
    row count, and each row's line."""

    def __init__(self, cfg, frame_rows, written):
        self.lines = [cfg.strip_ansi(row) for row in frame_rows(written)]
        self.text = "\n".join(self.lines)
        self.rows = []  # (id, line)
        self.cursor = None
        for line in self.lines:
            found = ROW_ID.search(line)
            if found is None:
                continue
            self.rows.append((found.group(1), line))
            if line.startswith("> "):
                self.cursor = found.group(1)
        place = re.search(r"row (\d+) of (\d+)", self.text)
        self.place = (int(place.group(1)), int(place.group(2))) if place else None

    def status(self):
        return self.lines[-1].strip() if self.lines else ""


# The filters in the order f goes round them: what the header calls one
# module and many that each keeps, and what it keeps of an entry, its record
# and whether it needs a mode (no override is set here).
FILTERS = [
    (None, None),
    (("module that needs a mode", "modules that need a mode"), lambda entry, record, needs: needs),
    (("ramulated module", "ramulated modules"), lambda entry, record, needs: record["eff"] == "ramulated"),
    (("tracked module", "tracked modules"), lambda entry, record, needs: record["eff"] == "tracked"),
    (("module with an override", "modules with an override"), lambda entry, record, needs: False),
]


class Folds:
    """The folds, the expanded replaced roots, the filter and the cursor,
    kept the plain way: every row worked out anew from the entries at every
    look."""

    def __init__(self, entries):
        self.entries = entries
        self.position = {entry["id"]: i for i, entry in reversed(list(enumerate(entries)))}
        self.parent = []
        for i, entry in enumerate(entries):
            above = entry["id"].rsplit(".", 1)[0]
            self.parent.append(max((k for k in range(i) if entries[k]["id"] == above), default=-1))
        self.has_children = [any(p == i for p in self.parent) for i in range(len(entries))]
        self.folded = set()
        self.expanded = set()
        self.selected = 0
        self.filter = 0
        self.cfg = None

    def marks(self):
        """Per entry: kept, context (an ancestor of one kept) or None."""
        keeps = FILTERS[self.filter][1]
        if keeps is None:
            return ["kept"] * len(self.entries)
        resolved = self.cfg.resolve_entry_modes(self.entries)
        needing = set(self.needing(self.cfg))
        marks = [None] * len(self.entries)
        for i in reversed(range(len(self.entries))):
            entry = self.entries[i]
            if keeps(entry, resolved[entry["id"]], i in needing):
                marks[i] = "kept"
            if marks[i] is not None and self.parent[i] >= 0 and marks[self.parent[i]] is None:
                marks[self.parent[i]] = "context"
        return marks

    def foldable(self, i):
        return self.has_children[i] and not self.entries[i]["is_replaced_root"]

    def shown(self, i, marks=None):
        entry = self.entries[i]
        if (marks if marks is not None else self.marks())[i] is None:
            return False
        if entry["in_replaced"] and entry["replaced_root"] not in self.expanded:
            return False
        above = self.parent[i]
        while above >= 0:
            if above in self.folded:
                return False
            above = self.parent[above]
        return True

    def visible(self):
        marks = self.marks()
        return [i for i in range(len(self.entries)) if self.shown(i, marks)]

    def keep_cursor(self):
        """Each frame keeps the cursor to the rows, as they are after the key
        before: a rule under a filter may leave fewer."""
        self.selected = max(0, min(self.selected, len(self.visible()) - 1))

    def cursor_entry(self):
        vis = self.visible()
        if not vis:
            return None
        self.selected = min(self.selected, len(vis) - 1)
        return vis[self.selected]

    def place_cursor(self, i):
        while i >= 0 and not self.shown(i):
            i = self.parent[i]
        if i >= 0:
            self.selected = self.visible().index(i)

    def next_filter(self, cfg):
        at = self.cursor_entry()
        self.filter = (self.filter + 1) % len(FILTERS)
        vis = self.visible()
        if at is None or at in vis:
            self.selected = vis.index(at) if at is not None else 0
            return
        # The next row the filter keeps after the cursor's entry, else the
        # last before it.
        marks = self.marks()
        after = next((k for k, i in enumerate(vis) if i >= at), len(vis))
        kept = [k for k in range(after, len(vis)) if marks[vis[k]] == "kept"]
        kept += [k for k in reversed(range(after)) if marks[vis[k]] == "kept"]
        self.selected = cfg._move(kept[0] if kept else after, 0, len(vis))

    def reveal(self, i):
        above = self.parent[i]
        while above >= 0:
            self.folded.discard(above)
            above = self.parent[above]
        if self.entries[i]["in_replaced"]:
            self.expanded.add(self.entries[i]["replaced_root"])

    def needing(self, cfg):
        resolved = cfg.resolve_entry_modes(self.entries)
        ids = {id(entry) for entry in cfg.unset_module_entries(self.entries, resolved)}
        return [i for i, entry in enumerate(self.entries) if id(entry) in ids]

    def follow(self, cfg, key):
        if key == "f":
            self.next_filter(cfg)
            return
        n = len(self.visible())
        if n == 0:
            return
        at = self.cursor_entry()
        entry = self.entries[at]
        moves = {"j": 1, DOWN: 1, "k": -1, UP: -1, PAGE_DOWN: 10, PAGE_UP: -10}
        if key in moves:
            self.selected = cfg._move(self.selected, moves[key], n)
        elif key == "g":
            self.selected = 0
        elif key == "G":
            self.selected = n - 1
        elif key in (RIGHT, LEFT) and entry["is_replaced_root"]:
            (self.expanded.add if key == RIGHT else self.expanded.discard)(entry["id"])
        elif key == RIGHT:
            self.folded.discard(at)
        elif key == LEFT and self.foldable(at) and at not in self.folded:
            self.folded.add(at)
        elif key == LEFT and self.parent[at] >= 0:
            self.place_cursor(self.parent[at])
        elif key == "-":
            self.folded = {i for i in range(len(self.entries)) if self.foldable(i)}
            self.expanded = set()
            self.place_cursor(at)
        elif key == "+":
            self.folded = set()
            self.place_cursor(at)
        elif key in ("]", "["):
            marks = self.marks()
            needing = [i for i in self.needing(cfg) if marks[i] is not None]
            if key == "]":
                found = next((i for i in needing if i > at), needing[0] if needing else None)
            else:
                found = next((i for i in reversed(needing) if i < at), needing[-1] if needing else None)
            if found is not None and found != at:
                self.reveal(found)
                self.place_cursor(found)


def check_rows(cfg, folds, frame):
    """The frame shows the rows the folds leave, the cursor on its row, and
    each row's fold, mode and counts as the functions give them."""
    entries = folds.entries
    vis = folds.visible()
    words, keeps = FILTERS[folds.filter]
    if keeps is not None:
        count = sum(1 for mark in folds.marks() if mark == "kept")
        assert f"filter: {count or 'no'} {words[count != 1]}, with their ancestors" in frame.text
    else:
        assert "filter:" not in frame.text
    if not vis:
        assert frame.place == (0, 0) and frame.cursor is None
        return
    assert frame.place == (folds.selected + 1, len(vis))
    assert frame.cursor == entries[vis[folds.selected]]["id"]
    shown = [row_id for row_id, _ in frame.rows]
    ids = [entries[i]["id"] for i in vis]
    start = ids.index(shown[0])
    assert ids[start:start + len(shown)] == shown
    resolved = cfg.resolve_entry_modes(entries)
    needing = set(folds.needing(cfg))
    unset = len(needing)
    assert (f"{unset} modules still need a mode" in frame.text) == (unset > 1)
    assert cfg.build_budget_line(entries, resolved) in frame.text
    for (row_id, line), i in zip(frame.rows, vis[start:]):
        entry, record = entries[i], resolved[entries[i]["id"]]
        folded = FOLDED.search(line)
        assert (folded is not None) == (i in folds.folded), line
        if folded:
            below = [k for k in range(i + 1, len(entries)) if _under(folds, k, i)]
            assert int(folded.group(1)) == len(below), line
            assert int(folded.group(2) or 0) == len(needing.intersection(below)), line
        if entry["is_replaced_root"] or entry["in_replaced"]:
            continue
        own = FOLDED.sub("", line)
        if record["eff"] is not None:
            assert f"mode={cfg.mode_verb(record['eff'])}" in own, line
        assert ("needs a mode" in own) == (i in needing), line


REACH = re.compile(r"(?:rule on (?:every )?\S+|cleared (?:the \S+ type rule|\S+)): (\d+) modules?\b")


def reach(cfg, entries, on_type, what):
    """The modules whose mode the rule on `what` decides, worked out from the
    records: those whose mode comes from an entry whose own rule is it."""
    resolved = cfg.resolve_entry_modes(entries)
    by_id = {entry["id"]: entry for entry in reversed(entries)}
    count = 0
    for entry in entries:
        record = resolved[entry["id"]]
        if record["eff"] is None:
            continue
        decides = by_id[record["origin_id"]]
        source = resolved[decides["id"]]["source"]
        if on_type:
            count += source == "type" and decides["type_name"] == what
        else:
            count += source == "id" and decides["id"] == what
    return count


def rule_target(GNR, entry, key):
    """What a rule key on `entry` acts on, (by type, what), or None when it
    refuses."""
    if key in ("p", "t"):
        return None if entry["is_replaced_root"] or entry["in_replaced"] else (False, entry["id"])
    if key in ("P", "T"):
        return None if entry["is_replaced_root"] else (True, entry["type_name"])
    ids = GNR.nvc.get_module_ids_to_ramulate() + GNR.nvc.get_module_ids_to_track()
    return (False, entry["id"]) if entry["id"] in ids else (True, entry["type_name"])


def check_reach(cfg, entries, pending, frame):
    """The status line of a rule key says how many modules the rule reaches:
    a rule set, with the modes it gives; one taken off or cleared, with the
    modes before."""
    (on_type, what), before = pending
    found = REACH.search(frame.text)
    if found is None:
        assert "nothing to clear on this module" in frame.text or "nothing changed" in frame.text, frame.text
        return
    status = frame.text[found.start():]
    taken = status.startswith("cleared") or "took off the " in frame.text
    assert int(found.group(1)) == (before if taken else reach(cfg, entries, on_type, what)), status


def _under(folds, k, i):
    above = folds.parent[k]
    while above >= 0:
        if above == i:
            return True
        above = folds.parent[above]
    return False


KEY_CHOICES = (
    ["j"] * 6 + ["k"] * 3 + [PAGE_DOWN, PAGE_UP, "g", "G"] + [RIGHT, LEFT] * 3
    + ["-", "+", "]", "["] + ["p", "t", "P", "T", "x"]
)


def follow_keys_at_random(cfg, GNR, frame_checks, frame_rows, model, seed, choices):
    """160 keys drawn from `choices`, each frame checked against the plain
    model and each rule key's reach against the records."""
    rng = random.Random(seed)
    script = [rng.choice(choices) for _ in range(160)] + ["q", "y"]
    folds = Folds(cfg.get_module_entries(model))
    folds.cfg = cfg
    checked = []
    pending = []

    def check(frame, key):
        if key == "y":  # the quit overlay's answer
            return
        folds.keep_cursor()
        frame = Frame(cfg, frame_rows, frame)
        check_rows(cfg, folds, frame)
        if pending:
            check_reach(cfg, folds.entries, pending.pop(), frame)
        checked.append(key)
        at = folds.cursor_entry()
        if key in "ptPTx" and at is not None:
            target = rule_target(GNR, folds.entries[at], key)
            if target is not None:
                pending.append((target, reach(cfg, folds.entries, *target)))
        folds.follow(cfg, key)

    frame_checks(script, check)
    quit_run(cfg, model)
    assert len(checked) == len(script) - 1
    # The keys left rules behind for the frames to show.
    lists = (GNR.nvc.get_module_ids_to_ramulate() + GNR.nvc.get_module_ids_to_track()
             + GNR.nvc.get_module_names_to_ramulate() + GNR.nvc.get_module_names_to_track())
    assert lists


@pytest.mark.parametrize("filters", [False, True], ids=["no filter", "with filters"])
@pytest.mark.parametrize("rows", [40, 14])
@pytest.mark.parametrize("seed", range(3))
def test_folds_rules_and_moves_at_random_show_what_working_them_out_anew_gives(
    cfg, GNR, terminal, monkeypatch, frame_checks, frame_rows, seed, rows, filters
):
    monkeypatch.setenv("LINES", str(rows))
    choices = KEY_CHOICES + ["f"] * 3 if filters else KEY_CHOICES
    follow_keys_at_random(cfg, GNR, frame_checks, frame_rows, layered_model(), seed, choices)


def wide_model():
    """Sixty siblings under one parent and forty under the top, so that a
    rule's id is found among many children, beside a few at each level."""
    torch.manual_seed(0)
    model = nn.Module()
    model.wide = nn.ModuleList(nn.Sequential(nn.Linear(2, 2), nn.ReLU()) for _ in range(60))
    for i in range(40):
        model.add_module(f"top{i}", nn.Linear(2, 2) if i % 3 else nn.Sequential(nn.Linear(2, 2)))
    return model


@pytest.mark.parametrize("seed", range(2))
def test_rules_among_many_siblings_give_the_modes_working_them_out_anew_gives(
    cfg, GNR, terminal, monkeypatch, frame_checks, frame_rows, seed
):
    monkeypatch.setenv("LINES", "40")
    choices = ["j"] * 4 + [PAGE_DOWN] * 3 + [PAGE_UP, "g", "G"] + ["p", "t", "x", "P"] * 2 + ["f"]
    follow_keys_at_random(cfg, GNR, frame_checks, frame_rows, wide_model(), seed, choices)


# --- The search ------------------------------------------------------------------------


def kinds_model():
    """Blocks of a few kinds repeated under many names, with parts that
    share their starts and ends ("1", "12", "121"), capitals, letters beyond
    ASCII, a tab in a name (shown as \\t), and a replaced root in each
    block."""
    torch.manual_seed(0)
    model = nn.Module()
    for i in range(30):
        block = nn.Module()
        block.Attn = nn.MultiheadAttention(4, 2)
        block.mlp = nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 2))
        if i % 3 == 0:
            block.add_module("ünï", nn.LayerNorm(2))
        model.add_module(str(i * 11 % 130), block)
    model.add_module("tab\there", nn.Linear(2, 2))
    model.add_module("121", nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 2))))
    return model


def search_patterns(entries, rng):
    """Pieces of the shown ids and type names, with stars and capitals, and
    a few that match nothing."""
    texts = [entry["id"].replace("\t", "\\t") for entry in entries] + [entry["type_name"] for entry in entries]
    patterns = ["1", "12", "1*1", "*", "mlp.2", "ünï", "\\t", "LINEAR", "Attn", "attn.out", "zzz", ".1*.0",
                "Linear", "n*r", "ü*2"]
    for _ in range(12):
        text = rng.choice(texts)
        start = rng.randrange(len(text))
        piece = text[start:start + rng.randint(1, 6)]
        if rng.random() < 0.3:
            piece = piece[:1] + "*" + piece[1:]
        patterns.append(piece)
    return patterns


def shown_id(entry):
    return entry["id"].replace("\t", "\\t")


@pytest.mark.parametrize("seed", range(2))
def test_a_search_finds_and_counts_the_matches_that_match_module_entries_finds(cfg, GNR, terminal,
                                                                               frame_checks, frame_rows, seed):
    model = kinds_model()
    entries = cfg.get_module_entries(model)
    entry_of = {shown_id(entry): i for i, entry in enumerate(entries)}
    rng = random.Random(seed)
    # Each key with what it does: a move, the search opened, a character
    # typed, or Enter, n or N for the pattern typed.
    script = []
    for pattern in search_patterns(entries, rng):
        script += [(rng.choice(["j", "G", PAGE_DOWN, "g", "k"]), None),
                   (rng.choice([LEFT, RIGHT, "-", "+", "j"]), None), ("/", None)]
        script += [(character, None) for character in pattern]
        script += [(ENTER, pattern)] + [("n", pattern)] * 3 + [("N", pattern)] * 2
    script += [("q", None), ("y", None)]
    matches_of = {}
    checked = []
    now = {"at": None, "start": None}

    def matches(pattern):
        if pattern not in matches_of:
            matches_of[pattern] = [found[0] for found in cfg.match_module_entries(entries, pattern)]
        return matches_of[pattern]

    def check(frame, key):
        frame = Frame(cfg, frame_rows, frame)
        if checked:
            done, pattern = script[len(checked) - 1]
            if pattern is not None:
                found = matches(pattern)
                if not found:
                    assert frame.status() == f"no match for {pattern}"
                else:
                    at = now["at"]
                    if done == ENTER:
                        target = next((i for i in found if i >= now["start"]), found[0])
                    elif done == "n":
                        target = next((i for i in found if i > at), found[0])
                    else:
                        target = next((i for i in reversed(found) if i < at), found[-1])
                    assert frame.cursor == shown_id(entries[target])
                    assert frame.status() == f"match {found.index(target) + 1} of {len(found)}"
        if frame.cursor is not None:
            now["at"] = entry_of[frame.cursor]
        if key == "/":
            now["start"] = now["at"]
        checked.append(key)

    frame_checks([key for key, _ in script], check)
    quit_run(cfg, model)
    assert len(checked) == len(script)
    assert any(matches(pattern) for _, pattern in script if pattern)
