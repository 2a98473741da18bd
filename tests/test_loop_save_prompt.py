"""The file-name prompt of a save as default on a real terminal: the line is
edited as any prompt of the interpreter, a name that still holds control
characters is refused, and a Ctrl-C there leaves the prompt readable with the
cancel text below it."""

import os
import shutil
import stat
import subprocess
import sys
import time

import pytest

PROMPT = "Config filename/path:"
CANCELLED = "Configuration cancelled — training did not start."
LEFT, RIGHT, HOME, END, BACKSPACE = "\x1b[D", "\x1b[C", "\x1b[H", "\x1b[F", "\x7f"

# A host whose modules with parameters all have a mode, so that the save
# overlay offers "and save it as default"; no config file is set. It prints
# the config file chosen once the run returns. With "no-line-editing" the
# interpreter's line editing cannot be loaded, as on a platform without it.
HOST = """
import sys
if "no-line-editing" in sys.argv:
    sys.modules["readline"] = None
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
GNR.nvc.set_module_names_to_ramulate(["Linear"])
GNR.nvc.set_save_name("demo")
set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 1)))
print("config_file=" + GNR.nvc.get_config_file())
"""


@pytest.fixture
def at_prompt(terminal_child, tmp_path):
    """Start the host in tmp_path and choose "and save it as default"; the
    returned child is at the file-name prompt, waiting for a line."""

    def start(*args):
        child = terminal_child([sys.executable, "-c", HOST, *args], columns=100, rows=30, cwd=tmp_path)
        child.wait_for("P/T whole type")
        child.choose_save_as_default()
        return child

    return start


def until_line_editing(child):
    """Line editing reads the keys one by one (the terminal is out of its
    line mode) once the prompt is shown: wait for that before typing."""
    end = time.monotonic() + 120
    while not (child.in_raw_mode() and child.waits_for_input()):
        assert time.monotonic() < end, f"the prompt does not edit its line:\n{child.text()}"
        child._pump(0.01)


@pytest.mark.parametrize(
    "typed, name",
    [
        ("ab.json" + LEFT * 6 + "X", "aXb.json"),
        ("abZ.json" + LEFT * 5 + BACKSPACE, "ab.json"),
        ("ac.json" + LEFT * 7 + RIGHT + "b", "abc.json"),
        ("b/c.json" + HOME + "a" + END + "x", "ab/c.jsonx"),
    ],
    ids=["left", "backspace inside", "right", "home and end"],
)
def test_keys_edit_the_name_and_that_file_is_written(at_prompt, tmp_path, typed, name):
    child = at_prompt()
    until_line_editing(child)
    os.write(child.master, typed.encode())
    child.wait_for(PROMPT + " " + name)
    child.type_line("")
    assert child.wait_exit() == 0
    assert child.attributes_now() == child.attributes_before
    child.wait_for("config_file=" + name)
    written = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*.json*"))
    assert written == [name]


def test_name_with_control_characters_is_refused_and_no_file_appears(at_prompt, tmp_path):
    # Without line editing the terminal hands the arrow key's codes over as text.
    child = at_prompt("no-line-editing")
    child.type_line("ab" + LEFT + "c.json")
    child.wait_for("cannot hold control characters: 'ab\\x1b[Dc.json' was not used.")
    assert list(tmp_path.iterdir()) == []
    child.type_line("good.json")
    assert child.wait_exit() == 0
    child.wait_for("config_file=good.json")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["good.json"]


def test_a_named_pipe_or_a_device_is_refused_at_once_and_left_as_it_was(at_prompt, tmp_path, special_node):
    # Typed where a user would type /dev/null for "keep no default": the
    # prompt refuses without opening either, so it neither waits on the
    # pipe nor replaces the device.
    pipe = special_node(tmp_path / "pipe", "named pipe")
    null = special_node(tmp_path / "null", "character device")
    child = at_prompt()
    child.type_line("pipe")
    child.wait_for("Cannot save the configuration to 'pipe': it is a named pipe, not a regular file.")
    child.type_line("./null")
    child.wait_for("Cannot save the configuration to './null': it is a character device, not a regular file.")
    child.type_line("good.json")
    assert child.wait_exit() == 0
    child.wait_for("config_file=good.json")
    assert stat.S_ISFIFO(pipe.lstat().st_mode) and stat.S_ISCHR(null.lstat().st_mode)
    assert null.lstat().st_rdev == os.makedev(1, 3)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["good.json", "null", "pipe"]


class Tmux:
    """A terminal of tmux's own (with a true alternate screen) on a private
    server, running a shell."""

    def __init__(self, cwd):
        self.socket = f"ramulatedai-{os.getpid()}-{time.monotonic_ns()}"
        self.run("new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-c", str(cwd),
                 "env PS1='$ ' bash --norc --noprofile")

    def run(self, *args):
        return subprocess.run(["tmux", "-f", "/dev/null", "-L", self.socket, *args],
                              check=True, capture_output=True, text=True).stdout

    def send(self, *keys):
        self.run("send-keys", "-t", "t", *keys)

    def screen(self):
        return self.run("capture-pane", "-t", "t", "-p")

    def wait_for(self, text, timeout=120):
        end = time.monotonic() + timeout
        while text not in self.screen():
            if time.monotonic() > end:
                raise AssertionError(f"{text!r} did not appear:\n{self.screen()}")
            time.sleep(0.05)
        return self.screen()

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed: no terminal with a true alternate screen")
def test_ctrl_c_at_the_prompt_prints_below_it_in_a_real_terminal(tmp_path):
    (tmp_path / "host.py").write_text(HOST)
    tmux = Tmux(tmp_path)
    try:
        tmux.wait_for("$")
        tmux.send(f"{sys.executable} host.py; echo EXIT=$?", "Enter")
        tmux.wait_for("P/T whole type")
        tmux.send("s")
        tmux.wait_for("just this run")
        tmux.send("j")
        tmux.wait_for("\u25b8 and save it as default")
        tmux.send("Enter")
        tmux.wait_for(PROMPT)
        tmux.send("C-c")
        rows = tmux.wait_for("EXIT=").split("\n")
    finally:
        tmux.close()
    starts = [row.split(" ")[0] for row in rows if row]
    assert starts[:3] == ["No", "Enter", "You"], rows  # the prompt road's lines are intact
    prompt = next(i for i, row in enumerate(rows) if row.startswith(PROMPT))
    cancelled = next(i for i, row in enumerate(rows) if row.startswith(CANCELLED))
    exit_row = next(i for i, row in enumerate(rows) if row.startswith("EXIT="))
    assert prompt < cancelled < exit_row, rows
    assert rows[exit_row] == "EXIT=0"
    assert not list(tmp_path.glob("*.json")) and not (tmp_path / "demo").exists()
