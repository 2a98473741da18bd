"""The example host on a real pseudo-terminal: seeded random keys, a hang-up
in the middle of a run, and standard output going away. Afterwards the
terminal has the attributes it had before, the cursor is shown again and
the normal screen is back (where the terminal is still there to show it),
and the configuration object has its auto-persist flag back.

RAMULATEDAI_PTY_KEYS sets the number of keys typed per seed (default 60)."""

import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import termios

import pytest

EXAMPLE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
KEYS_PER_SEED = int(os.environ.get("RAMULATEDAI_PTY_KEYS", "60"))
# Every frame ends its synchronized update.
FRAME_END = b"\x1b[?2026l"
PROMPT = b"Config filename/path: "
DEADLINE = 120.0  # only against a hang

# What the keyboard can send, as bytes (Ctrl-C, 0x03, is typed only to end a run).
TYPED = (
    [b"j", b"k", b"\x1b[A", b"\x1b[B", b"\x1b[C", b"\x1b[D", b"\x1bOA", b"\x1bOB"] * 4
    + [b"p", b"t", b"P", b"T", b"x", b"y", b"h", b"\r", b" ", b"\t", b"\x1b", b"\x7f", b"\x1b[3~"] * 2
    + [b"\x1b[5~", b"\x1b[6~", b"?", b"s", b"n", b"q", b"Y"]
    + [b"\x1b[", b"\x1b[1;", b"\x1bO", b"\x1b[Z", b"\x1b[99~", b"\x1b[1;5C"]
    + [b"\x00", b"\x01", b"\x04", b"\x08", b"\x1a", b"\x1c"]
    + ["é".encode(), "→".encode(), "😀".encode(), b"\xff", b"\x80", b"\xc3"]
    + [bytes([c]) for c in b"0123456789-.eazQ"]
)

# The example run inside a small host that reports how the run ended and the
# auto-persist flag afterwards to a file, and that can be told to lose its
# standard output or to ignore hang-ups.
DRIVER = r"""
import json, os, signal, sys
report, mode = sys.argv[1], sys.argv[2]
sys.path.insert(0, {example_dir!r})
if mode == "ignore-hangup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

def lose_stdout(*_):
    # Standard output becomes a pipe whose reader is gone; a file beside the
    # report says it is gone.
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.dup2(write_end, 1)
    os.close(write_end)
    open(report + ".lost", "w").close()

signal.signal(signal.SIGUSR1, lose_stdout)
import configure_vit
from ramulatedai import globals_ramulatedai as GNR
GNR.nvc.__dict__["_auto_persist_config"] = "before the run"
outcome = {{}}
try:
    if mode == "module":
        # The configuration module called directly on the example's model,
        # without the example's own checks: --run-config PATH come last.
        from ramulatedai.configure_ramulatedai import set_ramulation_targets
        GNR.nvc.set_run_config_path(sys.argv[-1])
        set_ramulation_targets(configure_vit.build_model())
    else:
        configure_vit.main(sys.argv[3:])
    outcome["ended"] = "return"
except SystemExit as stop:
    outcome["ended"], outcome["code"] = "exit", stop.code
    raise
except BaseException as error:
    outcome["ended"], outcome["error"] = "error", type(error).__name__
    raise
finally:
    outcome["auto_persist"] = GNR.nvc.__dict__.get("_auto_persist_config")
    with open(report, "w") as handle:
        json.dump(outcome, handle)
"""


@pytest.fixture
def start(terminal_child, tmp_path):
    def run(mode="plain", *arguments):
        report = tmp_path / "report.json"
        script = DRIVER.format(example_dir=EXAMPLE_DIR)
        argv = [sys.executable, "-c", script, str(report), mode, "--run-config", str(tmp_path / "run.json"),
                *arguments]
        child = terminal_child(argv, columns=100, rows=30, cwd=str(tmp_path))
        child.report = report
        return child

    return run


def exited(child):
    return child.process.poll() is not None


def type_keys(child, keys, rng):
    """Type each key once the run reads keys; answer the file-name prompt of
    a save as default. Stops when the run ends."""
    answered = typed = 0
    for key in keys:
        child.wait_until(
            lambda: exited(child)
            or child.raw.count(PROMPT) > answered
            or (child.in_raw_mode() and child.waits_for_input()),
            "reading the next key",
        )
        if exited(child):
            return typed
        if child.raw.count(PROMPT) > answered:
            answered += 1
            child.type_line(rng.choice(["", "  ", "chosen.json"]))
            continue
        frames = child.raw.count(FRAME_END)
        os.write(child.master, key)
        typed += 1
        child.wait_until(
            lambda: exited(child) or child.raw.count(FRAME_END) > frames or child.raw.count(PROMPT) > answered,
            f"a frame after {key!r}",
        )
    return typed


def assert_terminal_restored(child):
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw)
    assert raw.rfind(b"\x1b[?1049l") > raw.rfind(b"\x1b[?1049h") >= 0, "the normal screen is not back"
    assert raw.rfind(b"\x1b[?25h") > raw.rfind(b"\x1b[?25l") >= 0, "the cursor is still hidden"
    assert not child.screen.cursor.hidden


def report_of(child):
    return json.loads(child.report.read_text())


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_keys_on_a_terminal(start, seed):
    rng = random.Random(seed)
    child = start()
    child.wait_for("Targets")
    typed = type_keys(child, [rng.choice(TYPED) for _ in range(KEYS_PER_SEED)], rng)
    print(f"seed {seed}: {typed} keys typed")
    if not exited(child):
        child.wait_until(lambda: exited(child) or child.waits_for_input(), "the last key read")
        if not exited(child):
            os.write(child.master, b"\x03")
    status = child.wait_exit()
    outcome = report_of(child)
    assert status == 0, (seed, outcome, child.text())
    assert outcome["ended"] in ("return", "exit"), (seed, outcome)
    assert outcome.get("code", 0) == 0
    assert outcome["auto_persist"] == "before the run"
    assert_terminal_restored(child)
    if outcome["ended"] == "exit":
        assert "Configuration cancelled" in child.text()
    print(f"seed {seed}: ended by {outcome['ended']}")


def test_standard_output_lost_mid_run(start):
    child = start()
    child.wait_for("Targets")
    child.press("j", "j")
    child.wait_for_key_read()
    child.process.send_signal(signal.SIGUSR1)
    lost = child.report.with_name(child.report.name + ".lost")
    child.wait_until(lost.exists, "standard output lost")
    os.write(child.master, b"k")  # the next frame has nowhere to go
    status = child.wait_exit()
    outcome = report_of(child)
    assert status != 0 and outcome["ended"] == "error", outcome
    assert outcome["error"] in ("BrokenPipeError", "OSError"), outcome
    assert outcome["auto_persist"] == "before the run"
    # Nothing can reach the screen any more, but the key reader put the
    # terminal's attributes back.
    assert child.attributes_now() == child.attributes_before


def _hang_up(child):
    # Replace the terminal's other side by /dev/null: the terminal is closed
    # and the descriptor stays valid for the fixture's clean-up.
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, child.master)
    os.close(null)


def _hang_up_mid_run(child):
    """Close the terminal while the run waits for a key; the run must end."""
    child.wait_for("Targets")
    child.press("j")
    child.wait_for_key_read()
    _hang_up(child)
    try:
        child.process.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError("the run went on after the terminal was closed") from None


def test_hang_up_mid_run_ends_the_run(start):
    child = start()
    _hang_up_mid_run(child)
    assert child.process.returncode == -signal.SIGHUP


def test_hang_up_with_hang_ups_ignored_ends_with_an_error(start):
    child = start("ignore-hangup")
    _hang_up_mid_run(child)
    outcome = report_of(child)
    assert outcome["ended"] == "error", outcome
    assert outcome["error"] in ("OSError", "EOFError"), outcome
    assert outcome["auto_persist"] == "before the run"


def test_save_that_fails_restores_the_terminal(start, tmp_path):
    """The run config's place is taken by a directory once the run has
    started (one there at the start is refused as the run starts): the save
    fails with an error that names it, after the terminal was put back."""
    blocked = tmp_path / "blocked.json"
    child = start("module", "--run-config", str(blocked))
    child.wait_for("Targets")
    blocked.mkdir()
    child.press("s", "j")
    child.press("\r", last=True)
    status = child.wait_exit()
    outcome = report_of(child)
    assert status == 1 and outcome["ended"] == "error", outcome
    assert outcome["error"] == "IsADirectoryError"
    assert outcome["auto_persist"] == "before the run"
    assert_terminal_restored(child)
    assert str(blocked).encode() in bytes(child.raw)
    assert blocked.is_dir() and not any(blocked.iterdir())


# A host whose modules with parameters all have a mode, so that the save
# overlay offers "and save it as default"; no config file is set.
SIGNAL_HOST = """
import resource
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a SIGQUIT writes no core file
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.configure_ramulatedai import set_ramulation_targets
GNR.nvc.set_module_names_to_ramulate(["Linear"])
set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 1)))
"""


@pytest.mark.parametrize("where", ["key", "file-name prompt"])
@pytest.mark.parametrize(
    "signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT], ids=["SIGTERM", "SIGHUP", "SIGQUIT"]
)
def test_termination_signal_restores_the_terminal_and_ends_by_that_signal(terminal_child, tmp_path, signum, where):
    """A job runner's stop, a hang-up, or a quit from outside, while the run
    waits for a key in the UI's mode on the alternate screen, or for a file name in the line
    editor's own mode: the terminal is given back as it was found, and the
    process still ends by the signal, without the lines of a user's cancel."""
    child = terminal_child([sys.executable, "-c", SIGNAL_HOST], columns=100, rows=30, cwd=str(tmp_path))
    child.wait_for("P/T whole type")
    if where == "key":
        child.press("j")
        child.wait_for_key_read()
    else:
        child.choose_save_as_default()
        assert child.attributes_now() != child.attributes_before  # the line editor holds the terminal
    child.process.send_signal(signum)
    assert child.wait_exit() == -signum
    assert_terminal_restored(child)
    assert "Configuration cancelled" not in child.text()
    assert not list(tmp_path.iterdir())


ENTER_ALT, LEAVE_ALT = b"\x1b[?1049h", b"\x1b[?25h\x1b[?1049l"
QUIT_QUESTION = "Quit without configuring?"
RUNS = 50

# SIGNAL_HOST's run, quit `count` times in a row; after each, a byte on the
# descriptor it is given says the run has returned, and a line says so on
# the terminal. A Ctrl-\ that the run read as a byte is not left for the
# next run.
QUITTING_HOST = SIGNAL_HOST.replace(
    "set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 1)))",
    """import os, sys, termios
model = nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 1))
for _ in range(int(sys.argv[1])):
    try:
        set_ramulation_targets(model)
    except SystemExit:
        pass
    os.write(int(sys.argv[2]), b"r")
    termios.tcflush(0, termios.TCIFLUSH)
    print("run over", flush=True)""",
)


def run_output(raw, number):
    """What run `number` (0 for a child's first) wrote from its last entry to
    the alternate screen to the line that says it is over (to the end, for a
    run the signal ended)."""
    overs = [found.start() for found in re.finditer(b"run over", raw)]
    end = overs[number] if number < len(overs) else len(raw)
    return raw[raw.rfind(ENTER_ALT, 0, end) : end]


def at_the_quit_question(child):
    """Open the quit question of the child's next run and wait for it to
    read the answer; False when the child ends first."""
    try:
        child.wait_for("P/T whole type")
        child.press("q")
        child.wait_for(QUIT_QUESTION)
        child.wait_for_key_read()
    except (AssertionError, OSError):
        if child.process.poll() is None:
            raise
        return False
    return True


@pytest.mark.parametrize("writes", [[b"y\x1c"], [b"y", b"\x1c"]], ids=["in the same write", "right after"])
def test_ctrl_backslash_with_the_quit_answer_leaves_the_alternate_screen_every_time(terminal_child, writes):
    """Ctrl-\\ typed at once after "y" at the quit question: the run leaves
    the alternate screen whether Ctrl-\\ reaches the terminal before its
    signal keys are back on (a plain byte) or after (SIGQUIT, which has the
    terminal throw away the output it has not read yet)."""
    left = RUNS
    while left:
        returned_read, returned_write = os.pipe()
        child = terminal_child(
            [sys.executable, "-c", QUITTING_HOST, str(left), str(returned_write)],
            columns=100, rows=30, pass_fds=(returned_write,),
        )
        os.close(returned_write)
        returned = 0
        try:
            while left:
                over = child.raw.count(b"run over")
                if not at_the_quit_question(child):
                    # The Ctrl-\ of the run before, held back by a busy
                    # machine until that run had returned, ended the host.
                    assert child.wait_exit() == -signal.SIGQUIT
                    break
                for data in writes:
                    os.write(child.master, data)
                child.wait_until(
                    lambda: child.process.poll() is not None or child.raw.count(b"run over") > over,
                    "the end of the run",
                )
                ended = child.process.poll() is not None
                if ended:
                    assert child.wait_exit() in (0, -signal.SIGQUIT)
                    returned += len(os.read(returned_read, 4096))
                # A Ctrl-\ held back by a busy machine until the run had
                # returned to its host ends the host: the terminal throws
                # away what it had not read yet, as it does for any program.
                # While the run holds the terminal, nothing of its way out
                # may be lost.
                if not (ended and returned > over):
                    assert LEAVE_ALT in run_output(bytes(child.raw), over), f"run {RUNS - left + 1} stayed on it"
                left -= 1
                if ended:
                    break
        finally:
            os.close(returned_read)


# SIGNAL_HOST, whose terminal module stops once the run has put the
# terminal's signal keys back on, until the test says go on: a key typed
# then meets the terminal as the run has just left it.
PAUSING_HOST = SIGNAL_HOST.replace(
    "from torch import nn",
    """from torch import nn
import os, sys, termios
import ramulatedai.configure_ramulatedai as cfg
report, go_on = int(sys.argv[1]), int(sys.argv[2])

class PausingTermios:
    def __getattr__(self, name):
        return getattr(termios, name)

    def tcsetattr(self, fd, when, attributes):
        termios.tcsetattr(fd, when, attributes)
        if attributes[3] & termios.ISIG:
            os.write(report, b"keys on")
            os.read(go_on, 1)

cfg.termios = PausingTermios()""",
)


def test_a_signal_key_that_throws_away_the_unread_output_finds_the_screen_given_back(terminal_child):
    """The terminal reads slowly (what the run writes waits in its queue,
    unread), and Ctrl-\\ arrives once the run has put the signal keys back
    on: the terminal throws the waiting output away, the codes that give
    the screen back with it. The run writes them again before the signal
    ends it."""
    report_read, report_write = os.pipe()
    go_on_read, go_on_write = os.pipe()
    child = terminal_child(
        [sys.executable, "-c", PAUSING_HOST, str(report_write), str(go_on_read)],
        columns=100, rows=30, pass_fds=(report_write, go_on_read),
    )
    os.close(report_write)
    os.close(go_on_read)
    try:
        child.wait_for("P/T whole type")
        child.press("q")
        child.wait_for(QUIT_QUESTION)
        child.wait_for_key_read()
        # More than the terminal's side of the pseudo-terminal takes before
        # it is read: from here on what is written waits unread.
        os.write(child.slave, b"\x1b[0m" * 1536)
        os.write(child.master, b"y")
        ready, _, _ = select.select([report_read], [], [], DEADLINE)
        assert ready and os.read(report_read, 16) == b"keys on"
        # Ctrl-\, then a line: once the line has arrived, so has Ctrl-\.
        os.write(child.master, b"\x1c" + b"typed\n")
        ready, _, _ = select.select([child.slave], [], [], DEADLINE)
        assert ready, "Ctrl-\\ did not reach the terminal"
        os.write(go_on_write, b"g")
        assert child.wait_exit() == -signal.SIGQUIT
    finally:
        os.close(report_read)
        os.close(go_on_write)
    raw = bytes(child.raw)
    assert raw.find(LEAVE_ALT, raw.rfind(ENTER_ALT)) >= 0, "the alternate screen was not left"
    assert raw.rfind(b"\x1b[?2004l") > raw.rfind(b"\x1b[?2004h"), "pastes are still marked"
    assert child.attributes_now() == child.attributes_before
