"""A configuration run on a real pseudo-terminal holds it in the UI's mode
from its start to its end: keys typed while a frame is drawn are not echoed,
Ctrl-S freezes nothing, Ctrl-\\ is a key, a resize is drawn at once, and
under a shell with job control Ctrl-Z and SIGTSTP stop the job with the
terminal given back, and `fg` takes it again. Where no shell controls the
process group, nothing stops."""

import fcntl
import os
import re
import signal
import struct
import sys
import termios

import pytest

ENTER_ALT = b"\x1b[?1049h"
EXIT_ALT = b"\x1b[?1049l"
HINT = "P/T whole type"
PROMPT = "Config filename/path: "
PASTE_MODE = 2004 << 5  # pyte's key for the private mode of marked pastes

# A host whose modules with parameters all have a mode, so that the save
# overlay offers "and save it as default"; no config file is set. It writes
# its process id to the file named by its first argument.
HOST = """
import os, sys
with open(sys.argv[1], "w") as handle:
    handle.write(str(os.getpid()))
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
GNR.nvc.set_module_names_to_ramulate(["Linear"])
set_ramulation_targets(nn.Sequential(*[nn.Linear(2, 2) for _ in range(40)]))
print("returned", GNR.nvc.get_config_file())
"""


@pytest.fixture
def host_script(tmp_path):
    script = tmp_path / "host.py"
    script.write_text(HOST)
    return script


def state_of(pid):
    """The process's state letter: "T" while it is stopped."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def frames(child):
    return child.raw.count(b"\x1b[?2026l")


def given_back(child):
    """The normal screen is back, the cursor shown and pastes unmarked."""
    raw = bytes(child.raw)
    return (
        raw.rfind(EXIT_ALT) > raw.rfind(ENTER_ALT) >= 0
        and not child.screen.cursor.hidden
        and PASTE_MODE not in child.screen.mode
    )


# --- The run alone on its terminal (its own session: no job control) ---------------


@pytest.fixture
def run_alone(terminal_child, host_script, tmp_path):
    def start(columns=100, rows=30):
        child = terminal_child(
            [sys.executable, str(host_script), str(tmp_path / "pid")], columns=columns, rows=rows, cwd=str(tmp_path)
        )
        child.wait_for(HINT)
        child.wait_for_key_read()
        return child

    return start


def test_the_terminal_is_in_the_ui_mode_while_the_run_waits(run_alone):
    child = run_alone()
    iflag, oflag, _, lflag = child.attributes_now()[:4]
    assert not lflag & (termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
    assert not iflag & (termios.IXON | termios.ICRNL)
    assert oflag & termios.OPOST
    child.press("q")
    child.press("y", last=True)
    assert child.wait_exit() == 0
    assert child.attributes_now() == child.attributes_before


def test_keys_typed_while_frames_are_drawn_are_not_echoed_and_ctrl_s_freezes_nothing(run_alone):
    child = run_alone()
    drawn = frames(child)
    # A held key: far more keys than frames can be drawn meanwhile, with
    # Ctrl-S among them; the quit overlay still follows.
    os.write(child.master, b"j" * 300 + b"\x13" + b"k" * 5 + b"q")
    child.wait_for("Quit without configuring?")
    assert frames(child) - drawn < 300
    assert b"jj" not in child.raw and b"^S" not in child.raw
    child.press("y", last=True)
    assert child.wait_exit() == 0


def test_ctrl_backslash_is_a_key_and_ends_nothing(run_alone):
    """Typed as soon as the frame after a key begins, while it is drawn."""
    child = run_alone()
    drawn = frames(child)
    os.write(child.master, b"j")
    child.wait_until(lambda: frames(child) > drawn, "a frame after the key")
    os.write(child.master, b"\x1c")
    child.wait_for_key_read()
    child.press("q")
    child.wait_for("Quit without configuring?")
    child.press("y", last=True)
    assert child.wait_exit() == 0


@pytest.mark.parametrize("screen", ["targets", "help"])
def test_a_resize_is_drawn_at_once_for_the_new_width(run_alone, screen):
    child = run_alone(columns=100, rows=30)
    if screen == "help":
        child.press("?")
    wide = max(len(line.rstrip()) for line in child.screen.display)
    assert wide > 60
    drawn = frames(child)
    child.screen.resize(24, 60)
    fcntl.ioctl(child.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
    child.wait_until(lambda: frames(child) > drawn, "a frame after the resize")
    child.wait_for_key_read()
    # Drawn for 60 columns: no line was cut by the emulator's right edge.
    text = child.raw[child.raw.rindex(b"\x1b[?2026h") :].decode("utf-8", "replace")
    rows = strip_codes(re.sub(r"\x1b\[\d+;1H", "\n", text)).split("\n")
    assert all(len(line) <= 60 for line in rows)
    # No key was taken: the next one acts as it would have.
    child.press("q" if screen == "targets" else "?")
    child.wait_for("Quit without configuring?" if screen == "targets" else HINT)


def strip_codes(text):
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r", "")


@pytest.mark.parametrize("stop", ["Ctrl-Z", "SIGTSTP"])
def test_without_job_control_nothing_stops(run_alone, tmp_path, stop):
    child = run_alone()
    drawn = frames(child)
    if stop == "Ctrl-Z":
        os.write(child.master, b"\x1a")
    else:
        child.process.send_signal(signal.SIGTSTP)
    child.wait_until(lambda: frames(child) > drawn, "a frame after the stop")
    child.wait_for_key_read()
    assert state_of(child.process.pid) != "T"
    assert bytes(child.raw).count(EXIT_ALT) == 0
    child.press("q")
    child.wait_for("Quit without configuring?")
    child.press("y", last=True)
    assert child.wait_exit() == 0


# --- Under an interactive shell with job control -------------------------------------


class Shell:
    """An interactive bash on the terminal, without line editing of its own
    (it reads its lines in the terminal's line mode), running the host as a
    job."""

    def __init__(self, terminal_child, host_script, tmp_path):
        env = dict(os.environ, PS1="$ ")
        self.child = terminal_child(
            ["bash", "--norc", "--noprofile", "--noediting", "-i"], columns=100, rows=30, env=env, cwd=str(tmp_path)
        )
        self.pid_file = tmp_path / "pid"
        self.child.wait_for("$")
        self.child.type_line(f"{sys.executable} {host_script} {self.pid_file}")
        self.child.wait_for(HINT)
        self.pid = int(self.pid_file.read_text())
        self.child.wait_for_key_read(pid=self.pid)

    def press(self, *keys, last=False):
        self.child.press(*keys, last=last, pid=self.pid)

    def wait_stopped(self):
        self.child.wait_until(lambda: state_of(self.pid) == "T", "the stop")
        self.child.wait_for("Stopped")

    def foreground(self):
        drawn = frames(self.child)
        self.child.type_line("fg")
        self.child.wait_until(lambda: frames(self.child) > drawn, "a frame after fg")
        self.child.wait_for_key_read(pid=self.pid)

    def leave(self):
        self.child.type_line("exit")
        return self.child.wait_exit()


@pytest.fixture
def shell(terminal_child, host_script, tmp_path):
    if not any(os.access(os.path.join(d, "bash"), os.X_OK) for d in os.environ["PATH"].split(os.pathsep)):
        pytest.skip("no bash")
    return Shell(terminal_child, host_script, tmp_path)


@pytest.mark.parametrize("stop", ["Ctrl-Z", "SIGTSTP"])
def test_a_stop_gives_the_terminal_to_the_shell_and_fg_takes_it_again(shell, stop):
    child = shell.child
    shell.press("j", "j")
    before = child.text()
    if stop == "Ctrl-Z":
        os.write(child.master, b"\x1a")
    else:
        os.kill(shell.pid, signal.SIGTSTP)
    shell.wait_stopped()
    assert given_back(child)
    assert child.attributes_now() == child.attributes_before
    shell.foreground()
    assert child.text() == before
    assert PASTE_MODE in child.screen.mode
    # Keys act at once, without Enter: the terminal is in the UI's mode again.
    shell.press("q")
    child.wait_for("Quit without configuring?")
    shell.press("y", last=True)
    child.wait_for("Configuration cancelled")
    assert shell.leave() == 0


def test_ctrl_z_at_the_file_name_prompt_suspends_and_fg_shows_it_again(shell, tmp_path):
    child = shell.child
    shell.press("s")
    child.wait_for("just this run")
    shell.press("j")
    shell.press("\r", last=True)
    child.wait_for(PROMPT.strip())
    child.wait_until(lambda: child.waits_for_input(shell.pid), "the prompt's wait for a line")
    os.write(child.master, b"chosen")
    child.wait_for(PROMPT + "chosen")
    os.write(child.master, b"\x1a")
    shell.wait_stopped()
    assert child.attributes_now() == child.attributes_before
    shown = child.raw.count(PROMPT.encode())
    child.type_line("fg")
    child.wait_until(lambda: child.raw.count(PROMPT.encode()) > shown, "the prompt again")
    child.wait_until(lambda: child.waits_for_input(shell.pid), "the prompt's wait for a line")
    child.type_line(".json")
    child.wait_for("returned chosen.json")
    assert (tmp_path / "chosen.json").exists()
    assert shell.leave() == 0
