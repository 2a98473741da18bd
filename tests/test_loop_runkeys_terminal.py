"""A run-wide value typed into the scalar editor of the example host on a
real pseudo-terminal, then saved."""

import json
import pathlib
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "configure_vit.py"
COLUMNS, ROWS = 110, 36
ENTER, BACKSPACE, LEFT = "\r", "\x7f", "\x1b[D"


def test_a_value_typed_in_the_scalar_editor_is_saved(terminal_child, run_setting_keys, tmp_path):
    run_config = tmp_path / "run.json"
    argv = [sys.executable, str(EXAMPLE), "--run-config", str(run_config)]
    child = terminal_child(argv, columns=COLUMNS, rows=ROWS, cwd=tmp_path)
    child.wait_for("Targets")
    child.press(*run_setting_keys("max_dendrites"), ENTER)
    screen = child.wait_for("Edit max_dendrites")
    assert "Enter save · Esc cancel" in screen and "Run settings" not in screen
    child.press(BACKSPACE, "1", "4", LEFT, "x")
    child.wait_for("  1x4")
    child.press(BACKSPACE, ENTER)
    child.wait_for("Run settings")
    child.press("s")
    child.wait_for("Save configuration")
    # the example leaves modules without a mode: the second choice starts anyway
    child.press("j")
    child.press(ENTER, last=True)
    assert child.wait_exit() == 0
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw).decode()
    printed = raw[raw.rindex("\x1b[?1049l") :]
    chosen = json.loads(printed[printed.index("{") : printed.rindex("}") + 1])
    assert chosen["max_dendrites"] == 14
    assert json.loads(run_config.read_text())["max_dendrites"] == 14
