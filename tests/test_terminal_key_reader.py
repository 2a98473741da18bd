"""One key per read in raw mode: plain keys, escape sequences, UTF-8, Ctrl-C
and end of input, with the terminal attributes restored on every path, also
where a signal interrupts a terminal call."""

import errno
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
import types

import pytest

# ---------------------------------------------------------------------------
# A scripted terminal behind the module's own os, select, termios, tty and sys.

FD = 97


class ScriptedTerminal:
    """Input bytes that are all already waiting; end of input after them when
    `eof`. A call named in `interruptions` is interrupted the first time it
    is made: the interruption runs first, and the call is not made."""

    TCSANOW, TCSADRAIN, TCSAFLUSH = 0, 1, 2

    def __init__(self, data, eof=False):
        self.data = bytearray(data)
        self.eof = eof
        self.waits = []
        self.calls = []
        self.empty_reads = 0
        self.interruptions = {}

    def interrupt(self, name):
        interruption = self.interruptions.pop(name, None)
        if interruption is not None:
            interruption()

    def read(self, fd, n):
        self.interrupt("read")
        assert (fd, n) == (FD, 1)
        if self.data:
            return bytes([self.data.pop(0)])
        assert self.eof, "read would block"
        self.empty_reads += 1
        if self.empty_reads > 50:
            raise RuntimeError("reader keeps reading at end of input")
        return b""

    def select(self, rlist, wlist, xlist, timeout):
        self.interrupt("select")
        assert list(rlist) == [FD] and wlist == [] and xlist == []
        self.waits.append(timeout)
        ready = bool(self.data) or self.eof
        return (list(rlist) if ready else [], [], [])

    def tcgetattr(self, fd):
        self.interrupt("tcgetattr")
        self.calls.append("get")
        return ["saved", fd]

    def tcsetattr(self, fd, when, attrs):
        self.interrupt("tcsetattr")
        self.calls.append(("set", when, attrs))

    def setraw(self, fd, when=TCSAFLUSH):
        self.interrupt("setraw")
        self.calls.append(("raw", when))


@pytest.fixture
def scripted(cfg, monkeypatch):
    def install(data, eof=False):
        term = ScriptedTerminal(data, eof)
        monkeypatch.setattr(cfg, "os", types.SimpleNamespace(read=term.read))
        monkeypatch.setattr(cfg, "select", types.SimpleNamespace(select=term.select))
        monkeypatch.setattr(
            cfg,
            "termios",
            types.SimpleNamespace(
                tcgetattr=term.tcgetattr,
                tcsetattr=term.tcsetattr,
                TCSANOW=term.TCSANOW,
                TCSADRAIN=term.TCSADRAIN,
                TCSAFLUSH=term.TCSAFLUSH,
                error=termios.error,
            ),
        )
        monkeypatch.setattr(cfg, "tty", types.SimpleNamespace(setraw=term.setraw))
        monkeypatch.setattr(cfg, "sys", types.SimpleNamespace(stdin=types.SimpleNamespace(fileno=lambda: FD)))
        return term

    return install


def assert_restored_each_time(term, reads):
    drain = ScriptedTerminal.TCSADRAIN
    per_key = ["get", ("raw", drain), ("set", drain, ["saved", FD])]
    assert term.calls == per_key * reads


@pytest.mark.parametrize(
    "data, key, waits",
    [
        (b"q", "q", []),
        (b"\r", "\r", []),
        (b"\x1a", "\x1a", []),
        (b"\x7f", "\x7f", []),
        (b"\x1b[A", "\x1b[A", [0.05, 0.15]),
        (b"\x1bOB", "\x1bOB", [0.05, 0.15]),
        (b"\x1b", "\x1b", [0.05]),
        (b"\x1b[", "\x1b[", [0.05, 0.15, 0.01]),
        (b"\x1b[3~", "\x1b[3~", [0.05, 0.15, 0.01]),
        (b"\x1b[1;5C", "\x1b[1;5C", [0.05, 0.15, 0.01, 0.01, 0.01]),
        (b"\x1bx", "\x1bx", [0.05]),
        (b"\x1b1", "\x1b1", [0.05, 0.01]),
        (b"\x1bO", "\x1bO", [0.05, 0.15]),
        (b"\x1b\xe9", "\x1b\xe9", [0.05]),
        (b"\x1b\xd7", "\x1b\xd7", [0.05, 0.01]),
        (b"\x1b\x1b[A", "\x1b\x1b[A", [0.05, 0.01, 0.01]),
        (b"\x1b\x03", "\x1b\x03", [0.05, 0.01]),
        # a character typed in UTF-8 is one key
        ("é".encode(), "é", [0.05]),
        ("→".encode(), "→", [0.05, 0.05]),
        ("😀".encode(), "😀", [0.05, 0.05, 0.05]),
    ],
)
def test_one_key_and_its_waits(cfg, scripted, data, key, waits):
    term = scripted(data)
    assert cfg.read_single_key() == key
    assert term.waits == waits
    assert not term.data
    assert_restored_each_time(term, 1)


@pytest.mark.parametrize(
    "data, keys",
    [
        (b"\xe9", ["\xe9"]),  # a Latin-1 terminal's e-acute stays one character
        (b"\xc3A", ["\xc3", "A"]),
        (b"\xe2\x82", ["\xe2", "\x82"]),
        (b"\xed\xa0\x80", ["\xed", "\xa0", "\x80"]),  # encoded surrogate
        (b"\xc0\x80", ["\xc0", "\x80"]),  # overlong form
        (b"\xf5\x80\x80\x80", ["\xf5", "\x80", "\x80", "\x80"]),
        (b"\xc3\xc3\xa9", ["\xc3", "é"]),
        (b"\xc3\x1b[A", ["\xc3", "\x1b[A"]),
    ],
)
def test_bytes_that_are_not_utf8_keep_one_character_per_byte(cfg, scripted, data, keys):
    term = scripted(data)
    assert [cfg.read_single_key() for _ in keys] == keys
    assert not term.data
    assert_restored_each_time(term, len(keys))


def test_ctrl_c_after_an_unfinished_character_still_interrupts(cfg, scripted):
    term = scripted(b"\xc3\x03")
    assert cfg.read_single_key() == "\xc3"
    with pytest.raises(KeyboardInterrupt):
        cfg.read_single_key()
    assert_restored_each_time(term, 2)


@pytest.mark.parametrize(
    "data, key",
    [(b"", ""), (b"\x1b", "\x1b"), (b"\x1b[", "\x1b["), (b"\x1b[1;", "\x1b[1;"), (b"\x1bO", "\x1bO"),
     (b"\xc3", "\xc3")],
)
def test_end_of_input_returns_what_was_read(cfg, scripted, data, key):
    term = scripted(data, eof=True)
    assert cfg.read_single_key() == key
    assert term.empty_reads <= 1
    # end of input persists: every later call returns the empty key at once
    assert cfg.read_single_key() == ""
    assert cfg.read_single_key() == ""
    assert_restored_each_time(term, 3)


def test_ctrl_c_raises_keyboard_interrupt_after_restoring(cfg, scripted):
    term = scripted(b"\x03")
    with pytest.raises(KeyboardInterrupt) as caught:
        cfg.read_single_key()
    assert caught.value.args == ()
    assert_restored_each_time(term, 1)


def test_read_error_propagates_after_restoring(cfg, scripted, monkeypatch):
    term = scripted(b"")

    def failing_read(fd, n):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(cfg, "os", types.SimpleNamespace(read=failing_read))
    with pytest.raises(OSError):
        cfg.read_single_key()
    assert_restored_each_time(term, 1)


def test_attribute_errors(cfg, scripted, monkeypatch):
    term = scripted(b"q")

    def no_terminal(fd):
        raise termios.error(25, "Inappropriate ioctl for device")

    monkeypatch.setattr(cfg.termios, "tcgetattr", no_terminal)
    with pytest.raises(termios.error):
        cfg.read_single_key()
    assert term.calls == []  # nothing to restore before raw mode

    term = scripted(b"q")

    def restore_fails(fd, when, attrs):
        raise termios.error(5, "Input/output error")

    monkeypatch.setattr(cfg.termios, "tcsetattr", restore_fails)
    with pytest.raises(termios.error):
        cfg.read_single_key()


def fails_with(error):
    def interruption():
        raise error

    return interruption


# A signal that interrupts a system call makes it fail with EINTR: the host's
# os.read and select.select say so with InterruptedError where a stand-in
# does not make the call again itself, termios and tty with termios.error.
INTERRUPTED_CALLS = {
    "tcgetattr": termios.error(errno.EINTR, "Interrupted system call"),
    "setraw": termios.error(errno.EINTR, "Interrupted system call"),
    "select": InterruptedError(errno.EINTR, "Interrupted system call"),
    "read": InterruptedError(errno.EINTR, "Interrupted system call"),
    "tcsetattr": termios.error(errno.EINTR, "Interrupted system call"),
}


@pytest.mark.parametrize("call", list(INTERRUPTED_CALLS))
def test_a_call_that_a_signal_interrupts_is_made_again(cfg, scripted, call):
    term = scripted(b"\x1b[A")
    term.interruptions[call] = fails_with(INTERRUPTED_CALLS[call])
    assert cfg.read_single_key() == "\x1b[A"
    assert call not in term.interruptions
    assert_restored_each_time(term, 1)


@pytest.fixture
def raising_handler():
    """SIGUSR1 gets a handler that raises the exception it is given:
    ``raising_handler(KeyboardInterrupt)``; the old handler is put back."""
    found = signal.getsignal(signal.SIGUSR1)

    def install(exception):
        def handler(signum, frame):
            raise exception

        signal.signal(signal.SIGUSR1, handler)

    yield install
    signal.signal(signal.SIGUSR1, found)


def send_usr1():
    # The interpreter runs the handler inside os.kill, as it runs one inside
    # a terminal call that the signal interrupts.
    os.kill(os.getpid(), signal.SIGUSR1)


@pytest.mark.parametrize(
    "exception",
    [KeyboardInterrupt(), SystemExit(143), TimeoutError("alarm")],
    ids=["KeyboardInterrupt", "SystemExit", "TimeoutError"],
)
def test_a_handler_that_raises_during_the_restore_lets_it_finish_first(cfg, scripted, raising_handler, exception):
    """A Ctrl-C handler, one that ends the program, or an alarm's that
    raises TimeoutError, raising while the attributes are put back: they
    are put back all the same, then its exception goes on in place of the
    key."""
    raising_handler(exception)
    term = scripted(b"q")
    term.interruptions["tcsetattr"] = send_usr1
    with pytest.raises(type(exception)):
        cfg.read_single_key()
    assert_restored_each_time(term, 1)


def test_reader_takes_no_arguments(cfg):
    with pytest.raises(TypeError):
        cfg.read_single_key(0)


# ---------------------------------------------------------------------------
# A real pseudo-terminal: the reader runs in a child whose standard input is
# the terminal; each key (or its error) comes back as one JSON line.

CHILD = textwrap.dedent(
    r"""
    import json, os, signal, sys, termios

    # "log-reads, held after [": once "[" is read and reported, the reader
    # goes on only at SIGUSR2, so that what the test does then happens
    # inside the sequence, however slow the machine. Blocked before any
    # thread starts, so that every thread has it blocked.
    held = sys.argv[2] == "log-reads, held after ["
    if held:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
    from ramulatedai import configure_ramulatedai as cfg

    def report(**record):
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()

    if sys.argv[2].startswith("log-reads"):
        class LoggingOs:
            def read(self, fd, n):
                data = os.read(fd, n)
                report(read=data.decode("latin-1"))
                if held and data == b"[":
                    signal.sigwait({signal.SIGUSR2})
                return data
        cfg.os = LoggingOs()

    before = termios.tcgetattr(0)
    for _ in range(int(sys.argv[1])):
        try:
            record = {"key": cfg.read_single_key()}
        except KeyboardInterrupt:
            record = {"interrupt": True}
        except Exception as error:
            report(error=type(error).__name__)
            break
        record["restored"] = termios.tcgetattr(0) == before
        report(**record)
    """
)

DEADLINE = 120.0  # only against a hang


class PtyChild:
    def __init__(self, keys, mode="plain"):
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(keys), mode],
            stdin=slave,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        os.close(slave)
        self.buffer = b""

    def wait_raw(self):
        """Until the child has put the terminal into raw mode for a read."""
        end = time.monotonic() + DEADLINE
        while termios.tcgetattr(self.master)[3] & termios.ICANON:
            assert time.monotonic() < end, "the reader never entered raw mode"
            time.sleep(0.002)

    def send(self, data):
        self.wait_raw()
        os.write(self.master, data)

    def record(self):
        end = time.monotonic() + DEADLINE
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            remaining = end - time.monotonic()
            assert remaining > 0, "no answer from the reader"
            import select

            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 4096)
                assert chunk, "reader exited: " + self.proc.stderr.read().decode()
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def close(self):
        if self.master is not None:
            os.close(self.master)
        try:
            self.proc.wait(timeout=DEADLINE)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()


@pytest.fixture
def pty_child():
    children = []

    def start(keys, mode="plain"):
        child = PtyChild(keys, mode)
        children.append(child)
        return child

    yield start
    for child in children:
        child.close()


def test_keys_typed_one_at_a_time(pty_child):
    typed = [b"q", b"\r", b"\x1b[A", b"\x1bOD", b"\x1b[5;5~", b"\x1b", "é".encode(), "→".encode(), b"\x1a"]
    child = pty_child(len(typed))
    for data in typed:
        child.send(data)
        record = child.record()
        assert record == {"key": data.decode("utf-8") if data[0] >= 0x80 else data.decode("latin-1"),
                          "restored": True}


def test_ctrl_c_interrupts_and_restores(pty_child):
    child = pty_child(2)
    child.send(b"\x03")
    assert child.record() == {"interrupt": True, "restored": True}
    # the terminal is usable for the next key
    child.send(b"x")
    assert child.record() == {"key": "x", "restored": True}


def test_pasted_keys_are_read_one_by_one_none_lost(pty_child):
    pasted = b"abc\x1b[Bd\xc3\xa9\x1b[3~ f\r"
    keys = ["a", "b", "c", "\x1b[B", "d", "é", "\x1b[3~", " ", "f", "\r"]
    child = pty_child(len(keys))
    child.send(pasted)
    assert [child.record() for _ in keys] == [{"key": k, "restored": True} for k in keys]


def records_until_error(child):
    records = []
    while True:
        record = child.record()
        if "error" in record:
            return records, record
        records.append(record)


def test_hang_up_ends_a_waiting_read(pty_child):
    child = pty_child(1, mode="log-reads")
    child.wait_raw()
    child.hang_up()
    reads, error = records_until_error(child)
    # the read ends (empty, or failing); the terminal is gone, so its
    # attributes cannot be put back, and that error is what the caller sees
    assert reads in ([], [{"read": ""}])
    assert error == {"error": "error"}


def test_hang_up_inside_an_escape_sequence_does_not_spin(pty_child):
    child = pty_child(1, mode="log-reads, held after [")
    child.send(b"\x1b[")
    assert child.record() == {"read": "\x1b"}
    assert child.record() == {"read": "["}
    child.hang_up()
    child.proc.send_signal(signal.SIGUSR2)
    # at most one empty read ends the sequence
    reads, error = records_until_error(child)
    assert reads in ([], [{"read": ""}])
    assert error == {"error": "error"}
