"""The example host on a real pseudo-terminal: keys are typed into it, the
screen is read back through a terminal emulator after each step, and at the
end the exit status, the JSON written and the terminal state are checked."""

import json
import pathlib
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "configure_vit.py"
COLUMNS, ROWS = 110, 36
ENTER_ALT, EXIT_ALT = b"\x1b[?1049h", b"\x1b[?1049l"
CANCELLED = "Configuration cancelled — training did not start."
TARGETS_HINT = "P/T whole type"


@pytest.fixture
def example(terminal_child, tmp_path):
    def start(*args):
        return terminal_child(
            [sys.executable, str(EXAMPLE), "--run-config", str(tmp_path / "run.json"), *args],
            columns=COLUMNS,
            rows=ROWS,
            cwd=tmp_path,
        )

    return start


def selected_line(child):
    return next(line for line in child.text().split("\n") if line.startswith("> "))


def finished(child):
    """Exit status, after checking that the terminal is as it was before."""
    status = child.wait_exit()
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw)
    assert raw.count(ENTER_ALT) >= 1 and raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert raw.rindex(b"\x1b[?25h") > raw.rindex(b"\x1b[?25l")
    return status


def printed_json(child):
    raw = bytes(child.raw).decode()
    tail = raw[raw.rindex(EXIT_ALT.decode()) + len(EXIT_ALT) :]
    return json.loads(tail[tail.index("{") : tail.rindex("}") + 1])


def test_start_anyway_after_picking_modules(example, tmp_path):
    child = example()
    child.wait_for(TARGETS_HINT)
    assert "modules still need a mode" in child.text()
    child.press("j")
    assert ".patch_embed.proj" in selected_line(child)
    child.press("p")
    assert "mode=ramulate" in selected_line(child)
    child.press("j", "j", "j", "j")
    assert ".encoder.layers.0.self_attn" in selected_line(child)
    child.press("p")
    child.wait_for("is inside a module that will be restructured")
    child.press("\x1b[C")
    child.wait_for("[← collapse]")
    child.press("s")
    child.wait_for("Save configuration")
    child.wait_for("Keep editing")
    child.press("j")
    child.press("\r", last=True)
    assert finished(child) == 0
    chosen = printed_json(child)
    assert chosen["configuration_confirmed"] is True
    assert chosen["module_ids_to_ramulate"] == [".patch_embed.proj"]
    written = json.loads((tmp_path / "run.json").read_text())
    assert written["module_ids_to_ramulate"] == [".patch_embed.proj"]


def test_save_as_default_asks_for_a_file_on_the_normal_screen(example, tmp_path):
    child = example("--save-name", "demo")
    child.wait_for(TARGETS_HINT)
    # Type rules for every module type with parameters outside the attention blocks.
    child.press("j", "P")  # Conv2d
    child.press("j", "j", "j", "j", "j", "P")  # Linear (linear1)
    child.press("j", "j", "j", "P")  # LayerNorm (norm1)
    child.wait_for("every parameter is ramulated or tracked")
    child.press("s")
    child.wait_for("just this run")
    child.press("j")
    child.press("\r", last=True)
    child.wait_for("Config filename/path:")
    assert "No config_file is set." in child.text()
    assert "You currently have save_name='demo'. Choose 'run.json'" in child.text()
    child.type_line("   ")
    child.wait_for("A filename is required to save a default configuration.")
    child.type_line(" saved/default.json ")
    assert finished(child) == 0
    chosen = printed_json(child)
    assert chosen["config_file"] == "saved/default.json"
    assert sorted(chosen["module_names_to_ramulate"]) == ["Conv2d", "LayerNorm", "Linear"]
    default = json.loads((tmp_path / "saved" / "default.json").read_text())
    assert default["configuration_confirmed"] is True
    assert sorted(default["module_names_to_ramulate"]) == ["Conv2d", "LayerNorm", "Linear"]


@pytest.mark.parametrize("keys", [("q", "y"), ("j", "\x03")], ids=["quit", "ctrl-c"])
def test_quit_restores_the_terminal_and_prints_two_lines(example, tmp_path, keys):
    child = example()
    child.wait_for(TARGETS_HINT)
    *first, final = keys
    child.press(*first)
    if final == "y":
        child.wait_for("Quit without configuring?")
    child.press(final, last=True)
    assert finished(child) == 0
    child.wait_for(CANCELLED)
    assert "Re-run to configure again" in child.text()
    raw = bytes(child.raw)
    assert raw.rindex(CANCELLED.encode()) > raw.rindex(EXIT_ALT)
    assert b'"configuration_confirmed"' not in raw
    assert not (tmp_path / "run.json").exists()
