"""Frames of a model far taller than the terminal: the run builds only the rows
it shows, and every frame must still be exactly the screen that composing the
whole Targets screen gives (in a window wide enough for every row, where
nothing is cut), with its rows laid out in the window's columns."""

import re

import pytest
from torch import nn

RIGHT, LEFT, DOWN, PAGE_DOWN, PAGE_UP = "\x1b[C", "\x1b[D", "\x1b[B", "\x1b[6~", "\x1b[5~"


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.attn = nn.MultiheadAttention(8, 2)  # a replaced root: two lines, hidden children
        self.proj = nn.Linear(8, 8)
        self.act = nn.ReLU()


def tall_model(blocks=40):
    return nn.Sequential(*[Block() for _ in range(blocks)], nn.Linear(8, 2))


SPAN = re.compile(r"\x1b\[[0-9;]*m(.*?)\x1b\[0m")
# The mode column is as wide as "mode=ramulate", the count column as
# "params=100.0K", with two blanks between them.
MODE_WIDTH, COUNT_WIDTH, BETWEEN = 13, 13, 2


def in_columns(cfg, row, columns):
    """A module row of render_targets_lines as a frame of `columns` lays it
    out: the notes after the type, then the mode text in its column and the
    own count right-aligned at the window's edge."""
    end = row.find("]\x1b[0m")
    if end < 0 or "will be restructured" in row or "(id stale)" in row:
        return row
    lead, tail = row[: end + len("]\x1b[0m")], row[end + len("]\x1b[0m") :]
    mode = notes = count = ""
    for span in SPAN.finditer(tail):
        text = span.group(1)
        if text.startswith(("mode=", "needs a mode")):
            mode = span.group(0)
        elif text.startswith("   params="):
            count = cfg.dim(text.strip())
        else:
            notes += span.group(0)
    left = lead + notes
    if not mode and not count:
        return left
    width = lambda text: len(cfg.strip_ansi(text))
    mode_pad = MODE_WIDTH - width(mode)
    count_pad = COUNT_WIDTH - width(count)
    gap = columns - width(left) - (width(mode) + mode_pad + BETWEEN + count_pad + width(count))
    line = left + " " * gap + mode
    return line + " " * (mode_pad + BETWEEN + count_pad) + count if count else line


class ReplayedFrames:
    """A check of each frame (for the frame_checks reader): the frame just
    written is the Targets screen built the long way: render_targets_lines
    with every row, composed, wrapped. It follows the cursor, the window
    start, the expansions, the type-rules box and the status line as the
    keys move them."""

    def __init__(self, cfg, model, frame_rows, columns):
        self.cfg = cfg
        self.columns = columns
        self.frame_rows = frame_rows
        self.entries = cfg.get_module_entries(model)
        self.selected = 0
        self.window_start = 0
        self.expanded = {}
        self.typerules = False
        self.status = ""
        self.checked = 0
        self.quitting = False

    def visible(self):
        return [
            entry
            for entry in self.entries
            if not entry["in_replaced"] or self.expanded.get(entry["replaced_root"])
        ]

    def expected_frame(self):
        cfg = self.cfg
        resolved = cfg.resolve_entry_modes(self.entries)
        vis = self.visible()
        self.selected = min(self.selected, max(len(vis) - 1, 0))
        header, body, footer, focus = cfg.render_targets_lines(
            self.entries, vis, self.selected, resolved, self.expanded
        )
        body = [in_columns(cfg, row, self.columns) for row in self.with_fold_glyphs(vis, body)]
        # the rules span the window
        rule = cfg.HR + "─" * (self.columns - len(cfg.HR))
        header = header[:-1] + [rule]
        # the run's screen names two keys more than the lines do: acting on
        # every match, and undo (the frames here are wide enough for both)
        footer = footer[:-1] + [footer[-1].replace("x clear   ", "x clear   * every match   u undo   ", 1)]
        if self.typerules:
            header = header + [""] + self.type_rules_box() + [""]
        # the footer's rule tells the cursor's place
        tag = f" row {self.selected + 1 if vis else 0} of {len(vis)} ──"
        footer = [rule[: len(rule) - len(tag)] + tag] + footer[1:]
        if self.status:
            footer = footer + [cfg.color_text("  " + self.status, cfg.COLOR_ACCENT)]
        text, self.window_start = cfg.compose_scrolling_screen(header, body, footer, self.window_start, focus)
        return text.split("\n")

    def with_fold_glyphs(self, vis, body):
        """The rows as the run draws them: an open row with children has "▾"
        (dimmed) in the cell before its id."""
        parents = {entry["id"].rsplit(".", 1)[0] for entry in self.entries}
        lines, at = [], 0
        for entry in vis:
            count = 2 if entry["is_replaced_root"] else 1
            row = body[at : at + count]
            if not entry["is_replaced_root"] and entry["id"] in parents:
                row[0] = row[0].replace(" " + entry["id"] + "  ", self.cfg.dim("▾") + entry["id"] + "  ", 1)
            lines += row
            at += count
        return lines

    def type_rules_box(self):
        """The box as the run draws it: its first rule selected (in inverse
        video) and its keys under it."""
        cfg = self.cfg
        box = cfg.render_type_rules_overlay(self.entries)
        accent = lambda text: cfg.color_text(text, cfg.COLOR_ACCENT)
        if not cfg.type_rule_entries(self.entries):
            return box
        inside = cfg.strip_ansi(box[1])[3:-1]
        box[1] = "  " + cfg.dim("│") + cfg.make_inverted_text(inside) + cfg.dim("│")
        box[-1] = "  " + accent("↑↓/jk choose · ") + accent("x takes it off · ") + accent("y or Esc to close")
        return box

    def __call__(self, frame, key):
        if self.quitting:
            return  # the quit overlay's frame is not a Targets frame
        assert self.frame_rows(frame) == self.expected_frame(), f"frame {self.checked} differs"
        self.checked += 1
        self.quitting = key == "q"
        self.follow(key)

    def follow(self, key):
        cfg = self.cfg
        if self.typerules:
            self.typerules = key not in ("y", "Y", "\x1b")
            return
        self.status = ""  # every key that reaches the screen clears the status line
        if key == "y":
            self.typerules = True
            return
        vis = self.visible()
        n = len(vis)
        moves = {"j": 1, DOWN: 1, "k": -1, PAGE_DOWN: 10, PAGE_UP: -10}
        entry = vis[self.selected]
        if key in moves:
            self.selected = cfg._move(self.selected, moves[key], n)
        elif key in (RIGHT, LEFT) and entry["is_replaced_root"]:
            self.expanded[entry["id"]] = key == RIGHT
        elif key == "p" and (entry["is_replaced_root"] or entry["in_replaced"]):
            self.status = (
                f"{entry['id']} is inside a module that will be restructured — its id won't exist at"
                " training time. Use P/T to target by type instead."
            )
        elif key == "x":
            nvc = cfg.GNR.nvc
            if entry["id"] in nvc.get_module_ids_to_ramulate() + nvc.get_module_ids_to_track():
                self.status = f"cleared {entry['id']}: {self.reached('id', entry['id'])}"
            elif entry["type_name"] in nvc.get_module_names_to_ramulate() + nvc.get_module_names_to_track():
                self.status = f"cleared the {entry['type_name']} type rule: {self.reached('type', entry['type_name'])}"
            else:
                self.status = "nothing to clear on this module"

    def reached(self, source, key):
        """The modules whose mode the rule decides: those whose record
        comes from the entry that carries it, on that kind of rule."""
        resolved = self.cfg.resolve_entry_modes(self.entries)
        by_id = {entry["id"]: entry for entry in self.entries}
        count = 0
        for record in resolved.values():
            origin = record["origin_id"]
            if record["eff"] is None or resolved[origin]["source"] != source:
                continue
            count += (origin if source == "id" else by_id[origin]["type_name"]) == key
        return f"{count} module" + ("" if count == 1 else "s")


RULES = {
    # inherited modes with an ignored own rule below, nothing left unset
    "type rule and id rule": {"set_module_names_to_ramulate": ["Linear"], "set_module_ids_to_track": [".3"]},
    # every layer unset: the header's count, "needs a mode" rows, an empty budget
    "no rules": {},
    # some blocks decided by id, the others' layers still unset
    "id rules only": {"set_module_ids_to_ramulate": [".0", ".7.proj"], "set_module_ids_to_track": [".12"]},
}


@pytest.mark.parametrize("rules", list(RULES))
@pytest.mark.parametrize("columns, rows", [(160, 40), (160, 24)])
def test_frames_of_a_tall_model_match_the_whole_screen_composed(cfg, GNR, terminal, monkeypatch, frame_checks,
                                                                frame_rows,
                                                                columns, rows, rules):
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", str(rows))
    model = tall_model()
    for setter, values in RULES[rules].items():
        getattr(GNR.nvc, setter)(values)
    script = (
        [PAGE_DOWN] * 3  # scroll well into the body
        + ["j", "j", RIGHT, "j", "j", "j"]  # expand a replaced root under the cursor's block
        + [PAGE_UP, "p", "x", "j", "x"]  # a status line, then another
        + ["y", PAGE_DOWN, "y"]  # the type-rules box while the body is scrolled
        + [PAGE_DOWN] * 20  # to the last row
        + ["k"] * 3
        + [PAGE_UP] * 6
        + [LEFT, RIGHT]
        + ["k"] * 12
        + [LEFT]
        + [PAGE_UP] * 5  # back to the first row
        + ["q", "y"]
    )
    replay = ReplayedFrames(cfg, model, frame_rows, columns)
    frame_checks(script, replay)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    assert replay.checked == len(script) - 1
