"""The example host with a config file, on a real pseudo-terminal: a
configuration saved as the default is used by the next start without the
terminal UI, and --reconfigure opens the UI on it again."""

import json
import pathlib
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "configure_vit.py"
COLUMNS, ROWS = 110, 36
ENTER_ALT, EXIT_ALT = b"\x1b[?1049h", b"\x1b[?1049l"
TARGETS_HINT = "P/T whole type"
ALL_SET = "every parameter is ramulated or tracked"
TYPES = ["Conv2d", "LayerNorm", "Linear"]
USING = "Using the saved configuration in cfg/default.json; run again with --reconfigure to configure again."


def printed_json(raw):
    text = raw.decode()
    return json.loads(text[text.index("{") : text.rindex("}") + 1])


def test_a_saved_default_is_used_and_reconfigure_opens_it(terminal_child, tmp_path):
    def start(*args):
        return terminal_child(
            [sys.executable, str(EXAMPLE), "--run-config", "run.json", "--config-file", "cfg/default.json", *args],
            columns=COLUMNS,
            rows=ROWS,
            cwd=tmp_path,
        )

    default = tmp_path / "cfg" / "default.json"

    # First start: no file yet. A rule for every type with parameters outside
    # the attention blocks, then "and save it as default".
    child = start()
    child.wait_for(TARGETS_HINT)
    assert "modules still need a mode" in child.text()
    child.press("j", "P")  # Conv2d
    child.press("j", "j", "j", "j", "j", "P")  # Linear (linear1)
    child.press("j", "j", "j", "P")  # LayerNorm (norm1)
    child.wait_for(ALL_SET)
    child.press("s")
    child.wait_for("just this run")
    child.press("j")
    child.press("\r", last=True)
    assert child.wait_exit() == 0
    saved = json.loads(default.read_text())
    assert saved["configuration_confirmed"] is True
    assert sorted(saved["module_names_to_ramulate"]) == TYPES
    saved_bytes = default.read_bytes()

    # Second start: the confirmed file is used as it is.
    child = start()
    child.wait_for(USING)
    assert child.wait_exit() == 0
    raw = bytes(child.raw)
    assert ENTER_ALT not in raw and b"Targets" not in raw
    chosen = printed_json(raw[raw.index(USING.encode()) + len(USING) :])
    assert chosen["configuration_confirmed"] is True
    assert sorted(chosen["module_names_to_ramulate"]) == TYPES
    assert chosen["module_ids_to_ramulate"] == [] and chosen["config_file"] == "cfg/default.json"
    assert default.read_bytes() == saved_bytes

    # Third start: the UI opens on the saved rules.
    child = start("--reconfigure")
    child.wait_for(TARGETS_HINT)
    assert ALL_SET in child.text() and "modules still need a mode" not in child.text()
    child.press("j")
    selected = next(line for line in child.text().split("\n") if line.startswith("> "))
    assert ".patch_embed.proj" in selected and "mode=ramulate" in selected
    child.press("q")
    child.wait_for("Quit without configuring?")
    child.press("y", last=True)
    assert child.wait_exit() == 0
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw)
    assert raw.count(ENTER_ALT) >= 1 and raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert USING.encode() not in raw
    assert default.read_bytes() == saved_bytes
