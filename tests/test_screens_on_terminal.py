"""The screens on a real pseudo-terminal, read back by a terminal emulator
that places East Asian wide characters and emoji in two cells.

Widths are measured in terminal cells: the mode text stands in one column
whatever the ids before it hold, no row the UI writes is wider than the
window, and a screen of long CJK ids keeps its tab line, its warning and the
cursor row in view. Text that is not UTF-8 (a lone surrogate in a file name
or an id) reaches the terminal in its shown form, with a strict UTF-8
output and with the C locale's surrogateescape alike."""

import os
import re
import sys

import pytest
from wcwidth import wcswidth

SGR = re.compile(r"\x1b\[[0-9;]*m")
ROW = re.compile(r"\x1b\[\d+;1H((?:(?!\x1b\[\d+;1H).)*)", re.S)

# A host that builds the model from the test's source line and runs the
# configuration on it.
HOST = """
import os
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets

def holder(names, make=lambda: nn.Linear(2, 2)):
    module = nn.Module()
    for name in names:
        module.add_module(name, make())
    return module

{setup}
set_ramulation_targets({model})
"""


def host(model, setup=""):
    return [sys.executable, "-c", HOST.format(setup=setup, model=model)]


def child_env(**changes):
    env = dict(os.environ)
    for name in ("PYTHONIOENCODING", "PYTHONUTF8", "LC_ALL", "LC_CTYPE"):
        env.pop(name, None)
    env.update(changes)
    return env


def screen_cells(child, y):
    """The characters of screen row `y` with the cell each starts in."""
    line = child.screen.buffer[y]
    return [(x, line[x].data) for x in range(child.columns) if line[x].data]


def find_on_screen(child, text):
    """(row, cell) of every place where `text` starts on the screen."""
    found = []
    for y in range(child.rows):
        cells = screen_cells(child, y)
        row = "".join(data for _, data in cells)
        starts = [x for x, data in cells for _ in data]
        at = row.find(text)
        while at >= 0:
            found.append((y, starts[at]))
            at = row.find(text, at + 1)
    return found


def last_frame_rows(child):
    """The visible text of each row of the last frame the UI wrote."""
    raw = bytes(child.raw)
    end = raw.rindex(b"\x1b[?2026l")
    text = raw[raw.rindex(b"\x1b[?2026h", 0, end) : end].decode("utf-8", "surrogateescape")
    return [SGR.sub("", row).replace("\x1b[K", "").replace("\x1b[J", "") for row in ROW.findall(text)]


def test_mode_text_column_is_counted_in_cells(terminal_child):
    # two cells per CJK character and emoji: "needs a mode" still starts in
    # the mode column on every row, as far from the right edge as the mode
    # and count columns are wide
    model = 'holder(["d"], lambda: holder(["abcd", "中文", "e😀"]))'
    child = terminal_child(host(model), columns=100, rows=30)
    child.wait_for("P/T whole type")
    mode_column = 100 - len("mode=ramulate  params=100.0K")
    for module_id in (".d.abcd", ".d.中文", ".d.e😀"):
        [(row, _)] = find_on_screen(child, module_id + "  [Linear]")
        assert [cell for y, cell in find_on_screen(child, "needs a mode") if y == row] == [mode_column], module_id
    child.press("\x03", last=True)
    assert child.wait_exit() == 0


def test_screen_of_long_cjk_ids_stays_in_view(terminal_child):
    # 60 top-level modules, each named by 40 CJK characters: every row takes
    # more than the 120 cells of the window and is wrapped by the UI
    names = ["".join(chr(0x4E00 + 40 * i + k) for k in range(40)) for i in range(60)]
    child = terminal_child(host(f"holder({names!r})"), columns=120, rows=40)
    child.wait_for("P/T whole type")
    child.press("j", "j", "j")
    screen = child.screen.display
    assert screen[0].startswith("[ Targets │ Run settings ]")
    assert any("⚠ 60 modules still need a mode" in line for line in screen)
    assert any(line.startswith("> ! ██  ." + names[3]) for line in screen)
    assert any("s start" in line for line in screen)
    assert all(wcswidth(row) <= 120 for row in last_frame_rows(child))
    child.press("\x03", last=True)
    assert child.wait_exit() == 0


def test_row_cut_inside_a_long_id_keeps_wide_characters_whole(terminal_child):
    # an id of 141 cells in a window of 100: the row keeps the id's end, cut
    # before a whole wide character, and the footer shows the id whole
    name = "".join(chr(0x4E00 + k) for k in range(70))
    child = terminal_child(host(f"holder([{name!r}])"), columns=100, rows=30)
    child.wait_for("P/T whole type")
    rows = last_frame_rows(child)
    assert all(wcswidth(row) <= 100 for row in rows)
    [row] = [row for row in rows if row.startswith("> ! ██ ")]
    kept = row[len("> ! ██ ") :].lstrip().split("  ")[0]
    assert kept.startswith("…") and name.endswith(kept[1:]) and len(kept) > 30
    assert wcswidth(row[: row.index(kept)]) + wcswidth(kept) <= 100
    assert "." + name in "".join(line.strip() for line in child.screen.display)
    child.press("\x03", last=True)
    assert child.wait_exit() == 0


# The two UTF-8 outputs of a terminal: one that refuses a lone surrogate, and
# one that writes it as the byte it stands for.
EVERY_OUTPUT = pytest.mark.parametrize(
    "env",
    [{"PYTHONIOENCODING": "utf-8"}, {"LC_ALL": "C"}],
    ids=["strict UTF-8 output", "C locale surrogateescape"],
)

# A config file whose name holds the byte 0xE9, and a model whose one module
# has a mode, so that the save overlay offers to save the default there.
SURROGATE_SETUP = """
GNR.nvc.set_config_file(os.fsdecode(b"cfg-\\xe9.json"))
GNR.nvc.set_module_ids_to_ramulate([".fc"])
"""


@EVERY_OUTPUT
def test_config_file_name_that_is_not_utf8(terminal_child, tmp_path, env):
    # the save overlay names the config file; saving it as the default
    # writes the file under its own name
    argv = host('holder(["fc"])', SURROGATE_SETUP)
    child = terminal_child(argv, columns=100, rows=30, env=child_env(**env), cwd=str(tmp_path))
    child.wait_for("P/T whole type")
    child.press("s")
    child.wait_for("write it to cfg-\\udce9.json, skip this screen next time")
    child.press("j")
    child.press("\r", last=True)
    assert child.wait_exit() == 0
    assert os.listdir(os.fsencode(tmp_path)) == [b"cfg-\xe9.json"]
    assert "\udce9" not in bytes(child.raw).decode("utf-8", "surrogateescape")


@EVERY_OUTPUT
def test_module_id_that_is_not_utf8(terminal_child, env):
    # U+DC9B is the byte 0x9B, the 8-bit form of CSI, where a file name or
    # an attribute name was decoded with surrogateescape
    child = terminal_child(host('holder(["ev\\udc9bil"])'), columns=100, rows=30, env=child_env(**env))
    child.wait_for("P/T whole type")
    assert find_on_screen(child, ".ev\\udc9bil  [Linear]")
    child.press("\x03", last=True)
    assert child.wait_exit() == 0
    assert "\udc9b" not in bytes(child.raw).decode("utf-8", "surrogateescape")
