"""What the Targets screen draws of the search, the folds and the type-rules
box: on a real pseudo-terminal of 80x24 with a generated tree of 3,603
rows, read back by a terminal emulator (the search field, the underlined
matches, n/N, what a folded row hides, the jumps, the box's cursor and x),
and, in-process, how a row that carries a fold and a match is cut as the
window narrows."""

import re
import sys

import pytest
from wcwidth import wcswidth

COLUMNS, ROWS = 80, 24
UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
HOME, END = "\x1b[H", "\x1b[F"
ESC, ENTER, BACKSPACE = "\x1b", "\r", "\x7f"

# 100 layers of an attention projection, eight experts of three Linears and
# a LayerNorm, between an embedding and a head: 3,603 rows. Every Linear and
# the embedding are ramulated by type, so the 100 norms need a mode.
HOST = """
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets

class Expert(nn.Module):
    def __init__(self):
        super().__init__()
        self.gate, self.up, self.down = nn.Linear(2, 2), nn.Linear(2, 2), nn.Linear(2, 2)

class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.attn = nn.Linear(2, 2)
        self.mlp = nn.ModuleList([Expert() for _ in range(8)])
        self.norm = nn.LayerNorm(2)

model = nn.Module()
model.embed = nn.Embedding(4, 2)
model.layers = nn.ModuleList([Layer() for _ in range(100)])
model.head = nn.Linear(2, 2)
GNR.nvc.set_module_names_to_ramulate(["Linear", "Embedding"])
set_ramulation_targets(model)
"""
TOTAL = 3603


@pytest.fixture
def tree_ui(terminal_child):
    child = terminal_child([sys.executable, "-c", HOST], columns=COLUMNS, rows=ROWS)
    child.wait_for(f"row 1 of {TOTAL}")
    yield child
    child.press("\x03", last=True)
    assert child.wait_exit() == 0


def lines(child):
    return [line.rstrip() for line in child.screen.display]


def cursor_row(child):
    """The id on the row under the cursor."""
    (row,) = [line for line in lines(child) if line.startswith("> ")]
    return re.search(r"[\s▸▾](\.\S+)", row).group(1)


def status(child):
    return lines(child)[-1]


def styled_cells(child, attribute):
    """Each screen row's text, and the runs of it drawn with `attribute`
    (underscore, reverse) as they stand."""
    runs = []
    for y in range(child.rows):
        line = child.screen.buffer[y]
        run = ""
        for x in range(child.columns):
            if getattr(line[x], attribute):
                run += line[x].data
            elif run:
                runs.append((y, run))
                run = ""
        if run:
            runs.append((y, run))
    return runs


def underlined_on(child, row_text):
    """The underlined runs of the screen row that holds `row_text`."""
    (y,) = [y for y, line in enumerate(lines(child)) if row_text in line]
    return [run for at, run in styled_cells(child, "underscore") if at == y]


def type_text(child, text):
    for character in text:
        child.press(character)


def test_typing_a_search_shows_the_field_moves_the_cursor_and_marks_the_matches(tree_ui):
    child = tree_ui
    child.press("/")
    assert status(child).startswith("  /") and "Enter keeps it for n/N" in status(child)
    type_text(child, "mlp.3.u")
    assert cursor_row(child) == ".layers.0.mlp.3.up"
    assert status(child) == "  /mlp.3.u    match 1 of 100"
    # The field's cursor is the inverse blank after the pattern.
    assert (ROWS - 1, " ") in styled_cells(child, "reverse")
    # Only the matched part is underlined, on every row that shows one.
    assert underlined_on(child, ".layers.0.mlp.3.up") == ["mlp.3.u"]
    assert underlined_on(child, ".layers.0.mlp.3.gate") == []
    type_text(child, "zz")
    # No match: the cursor is back where the search began.
    assert status(child) == "  /mlp.3.uzz    no match" and cursor_row(child) == ".embed"
    child.press(BACKSPACE, BACKSPACE, "p", ENTER)
    assert (cursor_row(child), status(child)) == (".layers.0.mlp.3.up", "  match 1 of 100")
    # The kept pattern stays marked, and n and N go round its matches.
    assert underlined_on(child, ".layers.0.mlp.3.up") == ["mlp.3.up"]
    child.press("n")
    assert (cursor_row(child), status(child)) == (".layers.1.mlp.3.up", "  match 2 of 100")
    assert underlined_on(child, ".layers.1.mlp.3.up") == ["mlp.3.up"]
    child.press("N", "N")
    assert (cursor_row(child), status(child)) == (".layers.99.mlp.3.up", "  match 100 of 100")
    # A match in a type name is marked there.
    child.press("/")
    type_text(child, "layern")
    assert cursor_row(child) == ".layers.99.norm"
    assert underlined_on(child, ".layers.99.norm") == ["LayerN"]


def test_folds_say_what_they_hide_and_the_jumps_count_visible_rows(tree_ui):
    child = tree_ui
    child.press(END)
    assert cursor_row(child) == ".head" and f"row {TOTAL} of {TOTAL}" in child.text()
    child.press(UP, LEFT)  # .layers.99.norm: a leaf, so to its parent
    assert cursor_row(child) == ".layers.99"
    child.press(LEFT)
    folded = [line for line in lines(child) if ".layers.99 " in line]
    # The note follows the type; the parameters of the whole subtree (an
    # attention Linear, 24 expert Linears of 6 and a LayerNorm of 4) stand
    # in the count column at the right edge.
    note = "> " + " " * 7 + "▸.layers.99  [Layer]  ▸ 35 modules folded, 1 needs a mode"
    assert folded == [note + " " * (COLUMNS - len(note) - len("total=154")) + "total=154"]
    assert f"row {TOTAL - 36} of {TOTAL - 35}" in child.text()
    # Every open row with children shows so.
    assert "▾.layers.98.mlp.7  [Expert]" in child.text()
    child.press("-")
    shown = lines(child)
    rules = [i for i, line in enumerate(shown) if line.startswith("  ──")]
    body = [line for line in shown[rules[0] + 1 : rules[-1]] if line]
    assert [re.search(r"[\s▸▾](\.\S+)", line).group(1) for line in body] == [".embed", ".layers", ".head"]
    # Too wide for the note in full with the total: the note words itself
    # more shortly, and the total keeps the right edge.
    row = "> " + " " * 5 + "▸.layers  [ModuleList]  ▸ 3600 folded, 100 need a mode"
    assert [line for line in body if ".layers" in line] == [
        row + " " * (COLUMNS - len(row) - len("total=15.4K")) + "total=15.4K"
    ]
    assert "row 2 of 3" in child.text()
    child.press("]")
    assert cursor_row(child) == ".layers.0.norm"
    assert "▸.layers.1  [Layer]" in child.text()  # only the folds on the way opened
    child.press("[")
    assert cursor_row(child) == ".layers.99.norm"
    child.press("+")
    assert cursor_row(child) == ".layers.99.norm" and "▸" not in child.text()
    assert f"of {TOTAL}" in child.text()
    child.press(HOME)
    assert cursor_row(child) == ".embed" and f"row 1 of {TOTAL}" in child.text()


def test_the_type_rules_box_moves_its_cursor_and_x_takes_the_rule_off(tree_ui):
    child = tree_ui
    child.press("y")
    assert "↑↓/jk choose · x takes it off · y or Esc to close" in child.text()
    selected = lambda: [run.strip() for _, run in styled_cells(child, "reverse")]
    assert selected() == ["Embedding → ramulate  (1)"]
    child.press("j")
    assert selected() == ["Linear → ramulate  (2501)"]
    child.press("k", DOWN)
    assert selected() == ["Linear → ramulate  (2501)"]
    child.press("x")
    assert status(child) == "  took off the ramulate rule on every Linear: 2501 modules"
    assert "Linear → ramulate" not in child.text() and "[y] type rules (1)" in child.text()
    assert selected() == ["Embedding → ramulate  (1)"]  # on the rule that is left
    child.press("x")
    assert "none yet — P / T on a row sets one" in child.text() and selected() == []
    child.press("x")  # nothing left to take off: nothing happens
    assert "none yet" in child.text() and status(child) == "  took off the ramulate rule on every Embedding: 1 module"
    child.press(ESC)
    assert "Type rules" not in child.text() and "2602 modules still need a mode" in child.text()


# --- How a row with a fold and a match is cut ----------------------------------


def long_tree():
    """A row with children and a long id, above a leaf."""
    from torch import nn

    model = nn.Module()
    model.attention_projection_block = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
    model.head = nn.Linear(2, 2)
    return model


MARK = re.compile(r"\x1b\[4(?:;[0-9;]*)?m([^\x1b]*)\x1b\[0m")
SGR = re.compile(r"\x1b\[[0-9;]*m")


def folded_and_searched(cfg, keys, frame_rows, monkeypatch, columns, pattern, model=None):
    """The first body row, as written (codes kept), once the first row is
    folded and `pattern` searched for and kept."""
    monkeypatch.setenv("COLUMNS", str(columns))
    presses = [LEFT, "/", *pattern, ENTER]
    keys.feed(*presses, "q", "y")
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model or long_tree())
    rows = frame_rows(keys.raw_frames[len(presses)])
    return rows[6]


ID = ".attention_projection_block"


@pytest.mark.parametrize(
    "columns, row",
    [
        (100, ">      ▸.attention_projection_block  [Sequential]  ▸ 2 modules folded, 2 need a mode"
              "        total=12"),
        # the blanks that align the total narrow, the note words itself more
        # shortly, the type name is cut, then goes, and the note loses the
        # count of those that need a mode: the blanks before the total take
        # what that frees
        (80, ">      ▸.attention_projection_block  [Seq…  ▸ 2 folded, 2 need a mode   total=12"),
        (70, ">      ▸.attention_projection_block  ▸ 2 folded               total=12"),
        (62, ">      ▸.attention_projection_block  ▸ 2 folded       total=12"),
        (60, ">      ▸.attention_projection_block  ▸ 2 folded     total=12"),
        # then the note goes, and the id keeps as much as the row has room
        # for, its end, the glyph before it
        (46, ">      ▸.attention_projection_block   total=12"),
        (36, ">      ▸…projection_block   total=12"),
        # then the total says its figures only, then goes
        (30, ">      ▸…projection_block   12"),
        (20, ">      ▸…on_block   "),
    ],
)
def test_a_folded_row_gives_way_in_order(cfg, keys, frame_rows, monkeypatch, columns, row):
    written = folded_and_searched(cfg, keys, frame_rows, monkeypatch, columns, "xyz")
    assert SGR.sub("", written) == row


# Patterns whose match lies in the id (at its start, inside, at its end)
# and in the type name.
@pytest.mark.parametrize("pattern", ["attention", "projection", "block", "sequ", "n_p*_b"])
@pytest.mark.parametrize("columns", range(20, 101, 4))
def test_a_cut_keeps_the_mark_on_what_stays_of_the_match(cfg, keys, frame_rows, monkeypatch, pattern, columns):
    written = folded_and_searched(cfg, keys, frame_rows, monkeypatch, columns, pattern)
    visible = SGR.sub("", written)
    assert wcswidth(visible) <= columns
    # The glyph stays before what is left of the id.
    at = visible.index("▸")
    assert visible[at + 1] in ".…"
    shown_id = visible[at + 1 :].split("  ")[0]
    shown_type = re.match(r"  (\[[^\]…\s]*[\]…]?)", visible[at + 1 + len(shown_id) :])
    # What the row should mark: the match, as far as the row still shows it.
    regex = re.compile(".*?".join(map(re.escape, pattern.split("*"))), re.I)
    expected = []
    found = regex.search(ID)
    if found:
        if shown_id.startswith("…"):
            kept_from = len(ID) - (len(shown_id) - 1)
            part = ID[max(found.start(), kept_from) : found.end()]
        else:
            part = found.group(0)
        expected += [part] if part else []
    elif shown_type:
        type_text = shown_type.group(1)
        whole = regex.search("[Sequential]")
        part = "[Sequential]"[whole.start() : min(whole.end(), len(type_text.rstrip("…")))]
        expected += [part] if part else []
    assert MARK.findall(written) == expected
    assert "…" not in "".join(expected)


def test_the_mark_takes_the_whole_cluster_and_reads_without_colour(cfg, keys, frame_rows, monkeypatch):
    from torch import nn

    model = nn.Module()
    model.add_module("cafe\u0301_block", nn.Sequential(nn.Linear(2, 2)))
    monkeypatch.setenv("NO_COLOR", "1")
    written = folded_and_searched(cfg, keys, frame_rows, monkeypatch, 80, "cafe", model=model)
    # The accent belongs to the "e" it follows: both are marked, by the
    # underline alone.
    assert "\x1b[4mcafe\u0301\x1b[0m_block" in written
    assert "\x1b[38;2" not in written and "\x1b[90m" not in written
