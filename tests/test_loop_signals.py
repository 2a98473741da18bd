"""Signals while a configuration run holds the terminal: the run's handlers
are put in place and taken away whole whatever interrupts the change, a
signal while the save writes or the terminal is put back waits until that is
done, whatever SIGINT handler the host has, a termination signal ends the
process once, and the terminal gets back the attributes the run found, also
where a signal interrupts a change of them."""

import errno
import json
import os
import signal
import termios
import tty

import pytest
from torch import nn

HANDLED_SIGNALS = (
    signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGINT, signal.SIGTSTP, signal.SIGCONT, signal.SIGWINCH
)
EXIT_ALT = "\x1b[?25h\x1b[?1049l"
CANCELLED = (
    "Configuration cancelled — training did not start.\n"
    "Re-run to configure again, or set configuration_confirmed=True "
    "(GNR.nvc.set_configuration_confirmed(True)) to skip this screen.\n"
)
QUIT = ("q", "y")
JUST_THIS_RUN = ("s", "\r")
SAVE_AS_DEFAULT = ("s", "j", "\r")


@pytest.fixture
def mlp():
    return nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))


@pytest.fixture
def files(GNR, tmp_path):
    """A run config and a config file that hold an older configuration;
    every module of the small model has a mode."""
    paths = {"run": tmp_path / "run.json", "config": tmp_path / "config.json"}
    for path in paths.values():
        path.write_text(json.dumps({"configuration_confirmed": False, "max_dendrites": 1}))
    GNR.nvc.set_run_config_path(str(paths["run"]))
    GNR.nvc.set_config_file(str(paths["config"]))
    GNR.nvc.set_module_names_to_ramulate(["Linear"])
    GNR.nvc.set_max_dendrites(9)
    return paths


def handlers():
    return {signum: signal.getsignal(signum) for signum in HANDLED_SIGNALS}


def saved(path):
    document = json.loads(path.read_text())
    return document["max_dendrites"], document["configuration_confirmed"]


def interrupt_write_of(terminal, needle, signum=signal.SIGINT):
    """The terminal's output sends `signum` to the process when the run
    first writes `needle`, before the text is written (once, as one key is
    typed once)."""
    write = terminal.stdout.write
    sent = []

    def writing(text):
        if needle in text and not sent:
            sent.append(signum)
            os.kill(os.getpid(), signum)
        return write(text)

    terminal.stdout.write = writing


# The run changes each handled signal's handler twice: its own at the start,
# the one it found at the end. An interrupt raised from inside one of these
# changes (as the interpreter raises it there, for a signal that arrived
# before), just before or just after the handler is changed.
CHANGES = [(call, when) for call in range(2 * len(HANDLED_SIGNALS)) for when in ("before", "after")]


@pytest.mark.parametrize("keys_typed", [QUIT, JUST_THIS_RUN], ids=["quit", "just this run"])
@pytest.mark.parametrize("call, when", CHANGES, ids=[f"change {c + 1} {w}" for c, w in CHANGES])
def test_an_interrupt_inside_a_handler_change_leaves_every_handler_as_found(
    cfg, run_ending, GNR, terminal, keys, mlp, files, host_handlers, monkeypatch, call, when, keys_typed
):
    change = signal.signal
    calls = []

    def interrupted_change(signum, handler):
        calls.append(signum)
        if len(calls) - 1 == call and when == "before":
            raise KeyboardInterrupt
        previous = change(signum, handler)
        if len(calls) - 1 == call and when == "after":
            raise KeyboardInterrupt
        return previous

    found = handlers()
    monkeypatch.setattr(signal, "signal", interrupted_change)
    keys.feed(*keys_typed)
    ended = run_ending(mlp)

    assert handlers() == found
    if call < len(HANDLED_SIGNALS):
        # Before the UI: Ctrl-C there cancels, and nothing is written.
        assert ended == ("exit", 0) and terminal.output().endswith(CANCELLED)
        assert saved(files["run"]) == (1, False)
    elif keys_typed == QUIT:
        assert ended == ("exit", 0) and terminal.output().endswith(CANCELLED)
    else:
        # The save was written: the interrupt reaches the host once the
        # terminal is back, and is not told as a cancel.
        assert ended == ("error", "KeyboardInterrupt")
        assert terminal.output().endswith(EXIT_ALT)
        assert saved(files["run"]) == (9, False) and GNR.nvc.get_configuration_confirmed() is True


def test_ctrl_c_while_the_terminal_is_put_back_waits_for_it(cfg, run_ending, terminal, keys, mlp, host_handlers):
    interrupt_write_of(terminal, EXIT_ALT)
    keys.feed(*QUIT)
    assert run_ending(mlp) == ("exit", 0)
    assert terminal.output().endswith(EXIT_ALT + CANCELLED)


def test_a_host_sigint_handler_waits_until_the_terminal_is_put_back(cfg, run_ending, terminal, keys, mlp, host_handlers):
    """A training script's own Ctrl-C handler, which raises
    KeyboardInterrupt: called once the normal screen is back, and its
    interrupt reaches the host in place of the cancel."""
    seen = []

    def host_handler(signum, frame):
        seen.append((signum, terminal.output()))
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, host_handler)
    interrupt_write_of(terminal, EXIT_ALT)
    keys.feed(*QUIT)
    assert run_ending(mlp) == ("error", "KeyboardInterrupt")
    assert [signum for signum, _ in seen] == [signal.SIGINT]
    assert seen[0][1].endswith(EXIT_ALT) and terminal.output().endswith(EXIT_ALT)
    assert signal.getsignal(signal.SIGINT) is host_handler


def test_the_first_termination_signal_decides_how_the_run_ends(cfg, run_ending, terminal, mlp, host_handlers, monkeypatch):
    """SIGTERM at a key, then SIGINT while the terminal is put back: the
    host's SIGTERM handler is called, and its exit goes on."""
    calls = []

    def host_handler(signum, frame):
        calls.append(signum)
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, host_handler)

    def read_single_key():
        os.kill(os.getpid(), signal.SIGTERM)
        return "j"

    monkeypatch.setattr(cfg, "read_single_key", read_single_key)
    interrupt_write_of(terminal, EXIT_ALT)
    assert run_ending(mlp) == ("exit", 128 + signal.SIGTERM)
    assert calls == [signal.SIGTERM]
    assert terminal.output().endswith(EXIT_ALT)


class SignalAfterRename:
    """The file layer's `os`, sending `signum` to the process right after
    the save's first rename (the run config is in place, the config file not
    yet)."""

    def __init__(self, signum):
        self.signum = signum
        self.renames = 0

    def replace(self, source, target):
        os.replace(source, target)
        self.renames += 1
        if self.renames == 1:
            os.kill(os.getpid(), self.signum)

    def __getattr__(self, name):
        return getattr(os, name)


# Where a signal arrives while the save writes: after the first file is in
# place, or after the configuration object's outputs are written.
AFTER_FIRST_RENAME, AFTER_OUTPUTS = "after the first rename", "after the outputs"


@pytest.mark.parametrize("where", [AFTER_FIRST_RENAME, AFTER_OUTPUTS])
@pytest.mark.parametrize(
    "signum, host_answer, ended",
    [
        (signal.SIGINT, None, ("error", "KeyboardInterrupt")),
        (signal.SIGINT, "interrupts", ("error", "KeyboardInterrupt")),
        (signal.SIGINT, "returns", ("return",)),
        (signal.SIGTERM, "exits", ("exit", 128 + signal.SIGTERM)),
        (signal.SIGHUP, "returns", ("return",)),
        (signal.SIGQUIT, "exits", ("exit", 128 + signal.SIGQUIT)),
    ],
    ids=[
        "SIGINT",
        "SIGINT, the host's handler raises KeyboardInterrupt",
        "SIGINT, the host's handler returns",
        "SIGTERM, the host exits",
        "SIGHUP, the host's handler returns",
        "SIGQUIT, the host exits",
    ],
)
def test_a_signal_during_the_save_acts_once_every_file_is_written(
    cfg, run_ending, GNR, terminal, keys, mlp, files, host_handlers, file_layer, monkeypatch, tmp_path, where, signum,
    host_answer, ended
):
    calls = []
    if host_answer is not None:

        def host_handler(number, frame):
            calls.append((number, saved(files["run"]), saved(files["config"])))
            if host_answer == "exits":
                raise SystemExit(128 + number)
            if host_answer == "interrupts":
                raise KeyboardInterrupt

        signal.signal(signum, host_handler)
    nvc = GNR.nvc
    if where == AFTER_FIRST_RENAME:
        monkeypatch.setattr(file_layer, "os", SignalAfterRename(signum))
    else:
        persist = nvc.persist_config_outputs

        def persist_config_outputs(**kwargs):
            persist(**kwargs)
            os.kill(os.getpid(), signum)

        nvc.persist_config_outputs = persist_config_outputs
    keys.feed(*SAVE_AS_DEFAULT)
    assert run_ending(mlp) == ended
    # Both files are whole and new; nothing else was left beside them.
    assert saved(files["run"]) == saved(files["config"]) == (9, True)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["config.json", "run.json"]
    assert "Configuration cancelled" not in terminal.output()
    assert terminal.output().endswith(EXIT_ALT)
    assert nvc.get_configuration_confirmed() is True
    if host_answer is not None:
        assert calls == [(signum, (9, True), (9, True))]


def exiting_host_handler(calls):
    """A host's handler of a termination signal: notes the signal and ends
    the program with the status a shell gives a process the signal ends."""

    def host_handler(number, frame):
        calls.append(number)
        raise SystemExit(128 + number)

    return host_handler


def send_one_after_the_other(first, second):
    """Send `first` to this process and, once it has been caught, `second`,
    all within one call of the host (os.system, which waits for its shell
    in C), so that the interpreter runs both handlers only afterwards,
    together. The interpreter writes a byte to its wake-up descriptor for
    each signal caught: the shell waits for that byte between the two."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    os.set_inheritable(read_end, True)
    previous = signal.set_wakeup_fd(write_end)
    try:
        pid = os.getpid()
        os.system(f"kill -{int(first)} {pid}; head -c 1 /dev/fd/{read_end} >/dev/null; kill -{int(second)} {pid}")
    finally:
        signal.set_wakeup_fd(previous)
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize(
    "first, second",
    [(signal.SIGTERM, signal.SIGHUP), (signal.SIGHUP, signal.SIGTERM)],
    ids=["SIGTERM then SIGHUP", "SIGHUP then SIGTERM"],
)
def test_two_termination_signals_during_the_save_end_the_process_once(
    cfg, run_ending, GNR, terminal, keys, mlp, files, host_handlers, first, second
):
    """Two termination signals land while the save is written, before the
    interpreter runs their handlers: the save is written whole, and one of
    them ends the process, once."""
    calls = []
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, exiting_host_handler(calls))
    nvc = GNR.nvc
    persist = nvc.persist_config_outputs

    def persist_config_outputs(**kwargs):
        persist(**kwargs)
        send_one_after_the_other(first, second)

    nvc.persist_config_outputs = persist_config_outputs
    keys.feed(*JUST_THIS_RUN)
    ended = run_ending(mlp)
    assert len(calls) == 1 and calls[0] in (first, second)
    assert ended == ("exit", 128 + calls[0])
    assert saved(files["run"]) == (9, False)


# --- The terminal's attributes ------------------------------------------------------


def reader_that_leaves_raw_mode(slave, script):
    """A key reader that puts the terminal into raw mode and does not put it
    back (as a host's own reader cut short would), then hands out the next
    item of `script`: a key, an exception to raise, or "SIGTERM" to send."""

    def read_single_key():
        tty.setraw(slave)
        item = script.pop(0)
        if item == "SIGTERM":
            os.kill(os.getpid(), signal.SIGTERM)
        if isinstance(item, BaseException):
            raise item
        return item

    return read_single_key


WAYS_OUT = {
    "quit": (QUIT, ("exit", 0)),
    "just this run": (JUST_THIS_RUN, ("return",)),
    "an error": ((RuntimeError("a key handler failed"),), ("error", "RuntimeError")),
    "SIGTERM": (("j", "SIGTERM"), ("exit", 128 + signal.SIGTERM)),
}


@pytest.mark.parametrize("way_out", list(WAYS_OUT))
def test_every_way_out_gives_back_the_attributes_the_run_found(
    cfg, run_ending, terminal, mlp, files, pty_stdin, host_handlers, monkeypatch, way_out
):
    script, ended = WAYS_OUT[way_out]
    signal.signal(signal.SIGTERM, exiting_host_handler([]))
    monkeypatch.setattr(cfg, "read_single_key", reader_that_leaves_raw_mode(pty_stdin.slave, list(script)))
    assert run_ending(mlp) == ended
    assert pty_stdin.now() == pty_stdin.found


class SetAttributesFailsOnce:
    """The run's termios, whose tcsetattr fails once instead of making the
    change: where the run takes the terminal at its start (before anything
    is drawn), or at the run's restore (the first once the normal screen is
    back). "EINTR": a signal interrupted it; "SIGTERM": a termination signal
    arrived meanwhile and interrupted it; "EIO": the terminal failed."""

    def __init__(self, terminal, at, failure):
        self.terminal, self.at, self.failure = terminal, at, failure
        self.failed = False
        self.tcgetattr, self.TCSADRAIN, self.error = termios.tcgetattr, termios.TCSADRAIN, termios.error

    def tcsetattr(self, fd, when, attributes):
        at_the_end = self.terminal.output().endswith(EXIT_ALT)
        if not self.failed and at_the_end == (self.at == "the run's restore"):
            self.failed = True
            if self.failure == "EIO":
                raise termios.error(errno.EIO, "Input/output error")
            if self.failure == "SIGTERM":
                # Outside the run's holds its handler raises KeyboardInterrupt
                # inside the call, as in a real interrupted change.
                os.kill(os.getpid(), signal.SIGTERM)
            raise termios.error(errno.EINTR, "Interrupted system call")
        termios.tcsetattr(fd, when, attributes)


@pytest.mark.parametrize(
    "at, failure, ended, output_ends",
    [
        ("the run's start", "EINTR", ("exit", 0), CANCELLED),
        ("the run's start", "SIGTERM", ("exit", 128 + signal.SIGTERM), ""),
        ("the run's start", "EIO", ("error", "error"), ""),
        ("the run's restore", "EINTR", ("exit", 0), CANCELLED),
        ("the run's restore", "SIGTERM", ("exit", 128 + signal.SIGTERM), EXIT_ALT),
    ],
)
def test_a_change_of_the_attributes_that_a_signal_interrupts_is_made_again(
    cfg, run_ending, terminal, mlp, pty_stdin, host_handlers, monkeypatch, at, failure, ended, output_ends
):
    """The keys "q" and "y" typed on the terminal, read by the module's own
    key reader; at the run's own restore, a reader has left raw mode on. A
    plain interruption lets the run go on, a termination signal still ends
    it, a failing change ends it with its error: the attributes are back
    each time, and a run that ends before it has drawn leaves nothing on
    the screen."""
    signal.signal(signal.SIGTERM, exiting_host_handler([]))
    monkeypatch.setattr(cfg, "termios", SetAttributesFailsOnce(terminal, at, failure))
    if at == "the run's restore":
        monkeypatch.setattr(cfg, "read_single_key", reader_that_leaves_raw_mode(pty_stdin.slave, list(QUIT)))
    else:
        os.write(pty_stdin.master, b"qy")
    assert run_ending(mlp) == ended
    assert pty_stdin.now() == pty_stdin.found
    if output_ends:
        assert terminal.output().endswith(output_ends)
    else:
        assert terminal.output() == ""
