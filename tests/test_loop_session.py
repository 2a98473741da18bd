"""The terminal held by a configuration run, in-process on a real
pseudo-terminal read by the module's own key reader: keys that wait act
before the next frame is drawn, a resize draws the frame anew without a key,
and Ctrl-Z or SIGTSTP give the terminal back, stop the process and take the
terminal again, where the kernel would stop it. The stop itself is recorded
by a stand-in of the module's `os`, so that the tests' process goes on."""

import os
import select
import signal
import termios
import types

import pytest
from torch import nn

# A run that waits for a key that never comes fails the test, not the suite.
pytestmark = pytest.mark.usefixtures("hang_guard")

CLEAR = "\x1b[2J\x1b[H"
ENTER_ALT = "\x1b[?1049h"
EXIT_ALT = "\x1b[?25h\x1b[?1049l"
MARK_PASTES, UNMARK_PASTES = "\x1b[?2004h", "\x1b[?2004l"
CANCELLED = "Configuration cancelled — training did not start.\n"


@pytest.fixture
def tall_model():
    """Sixty rows on the Targets screen, more than a 40-row window shows."""
    return nn.Sequential(*[nn.Linear(2, 2) for _ in range(60)])


class Typist:
    """Types on the terminal as the run waits: when the run waits for a key
    for the n-th time (the n-th frame is drawn), `typed[n]` is typed (bytes)
    or done (a callable). A wait is a select without a time-out, or a read
    with nothing to read, through stand-ins of the module's `select` and
    `os` (which wrap the `os` in place)."""

    def __init__(self, cfg, monkeypatch, master, typed):
        self.waits = 0
        real_select, base_os = select.select, cfg.os
        typist = self

        def wait():
            typist.waits += 1
            action = typed.get(typist.waits)
            if callable(action):
                action()
            elif action:
                os.write(master, action)

        def waiting(readable, writable, exceptional, timeout=None):
            if timeout is None:
                wait()
            return real_select(readable, writable, exceptional, timeout)

        class ReadingOs:
            def read(self, fd, n):
                if not real_select([fd], [], [], 0)[0]:
                    wait()
                return base_os.read(fd, n)

            def __getattr__(self, name):
                return getattr(base_os, name)

        monkeypatch.setattr(cfg, "select", types.SimpleNamespace(select=waiting))
        monkeypatch.setattr(cfg, "os", ReadingOs())


@pytest.fixture
def frames_of(frame_screens):
    """``frames_of(output)``: what each frame showed, in order, without its
    colour codes."""
    return frame_screens


class StopRecorder:
    """The module's `os`, where the run's stop of its own process is only
    recorded, with what the terminal had then: whether the normal screen
    was back, whether the attributes were those found, and SIGTSTP's
    handler. `job_control` False makes the process group the one of the
    session's leader, which the kernel does not stop."""

    def __init__(self, terminal, pty, job_control=True, also=None):
        self.terminal, self.pty, self.job_control, self.also = terminal, pty, job_control, also
        self.stops = []

    def kill(self, pid, signum):
        if pid == os.getpid() and signum == signal.SIGTSTP:
            attributes = termios.tcgetattr(self.pty.slave) if self.pty else None
            output = self.terminal.output()
            self.stops.append(
                {
                    "normal screen": output.endswith(EXIT_ALT),
                    "attributes as found": self.pty is None or attributes == self.pty.found,
                    "pastes unmarked": self.pty is None or output.rfind(UNMARK_PASTES) > output.rfind(MARK_PASTES),
                    "default action": signal.getsignal(signal.SIGTSTP) == signal.SIG_DFL,
                    **(self.also() if self.also else {}),
                }
            )
            return
        os.kill(pid, signum)

    def getpgrp(self):
        return 4242

    def getsid(self, pid):
        return 4242 if not self.job_control else 1

    def __getattr__(self, name):
        return getattr(os, name)


STOPPED_AS_A_QUIT_DOES = {
    "normal screen": True,
    "attributes as found": True,
    "pastes unmarked": True,
    "default action": True,
}


# --- Bursts ------------------------------------------------------------------------


# A held key with rule keys among it: .45 ramulated, .48 tracked, the cursor
# on .49.
BURST = b"j" * 45 + b"p" + b"jjj" + b"t" + b"j"


def test_a_burst_of_keys_draws_one_frame_the_frame_of_the_keys_one_by_one(
    frames_of, cfg, run_ending, GNR, terminal, pty_stdin, tall_model, host_handlers, monkeypatch
):
    Typist(cfg, monkeypatch, pty_stdin.master, {1: BURST, 2: b"q", 3: b"y"})
    assert run_ending(tall_model) == ("exit", 0)
    burst_frames = frames_of(terminal.output())
    # The first frame, one after the burst, the quit overlay.
    assert len(burst_frames) == 3
    rules = (GNR.nvc.get_module_ids_to_ramulate(), GNR.nvc.get_module_ids_to_track())
    assert rules == ([".45"], [".48"])
    GNR.nvc.set_module_ids_to_ramulate([])
    GNR.nvc.set_module_ids_to_track([])

    # The same keys one by one, each followed by its frame.
    terminal.stdout.seek(0)
    terminal.stdout.truncate()
    keys = [chr(byte) for byte in BURST] + ["q", "y"]
    monkeypatch.setattr(cfg, "read_single_key", lambda: keys.pop(0))
    assert run_ending(tall_model) == ("exit", 0)
    one_by_one = frames_of(terminal.output())
    assert len(one_by_one) == len(BURST) + 2
    assert burst_frames[1] == one_by_one[len(BURST)]
    assert "more above" in burst_frames[1]
    assert (GNR.nvc.get_module_ids_to_ramulate(), GNR.nvc.get_module_ids_to_track()) == rules


def test_ctrl_c_within_a_burst_quits_at_once(frames_of, cfg, run_ending, GNR, terminal, pty_stdin, tall_model, host_handlers, monkeypatch):
    Typist(cfg, monkeypatch, pty_stdin.master, {1: b"jjj\x03p"})
    assert run_ending(tall_model) == ("exit", 0)
    assert CANCELLED in terminal.output()
    assert len(frames_of(terminal.output())) == 1
    # The key after Ctrl-C did not act.
    assert GNR.nvc.get_module_ids_to_ramulate() == []


DOWN, UP, RIGHT, LEFT = "\x1b[B", "\x1b[A", "\x1b[C", "\x1b[D"
PAGE_DOWN, PAGE_UP = "\x1b[6~", "\x1b[5~"
# Keys after the burst, one by one in both runs: their frames show what the
# burst left on the screens it did not end on.
PROBES = ["\t", "\t", "k", "y", "y"]

# Bursts as the reader splits them into keys. Each starts on the first
# Targets frame of the encoder stack at 80x24.
EXACT_BURSTS = {
    "down": ["j"] * 60,
    "down then up": ["j"] * 50 + ["k"] * 10,
    "up then down": ["j"] * 40 + ["k"] * 12 + ["j"] * 3,
    "page keys": [PAGE_DOWN] * 6 + [PAGE_UP] * 2 + ["j"] * 3 + [PAGE_UP],
    "a replaced root expanded": ["j"] * 30 + [RIGHT, "j", "j", "k", "k", LEFT] + ["k"] * 8,
    "a fold": ["j"] * 40 + ["k"] * 9 + [LEFT] + ["k"] * 3 + ["j"] * 2 + ["-"] + ["j"] * 12 + ["+"] + ["k"] * 2,
    "rules and the status line": ["j"] * 25 + ["p", "j", "t", "t", "k"] * 3 + ["P", "k", "k"],
    "the search": ["j"] * 20 + ["/", *"linear2", "\r", "n", "n", "N"] + ["k"] * 5,
    "the help scrolled": ["j"] * 30 + ["?"] + ["j"] * 40 + ["k"] * 6 + [PAGE_UP, "?"] + ["k"] * 3,
    "the type-rules box": ["j"] * 3 + ["P", "j", "T", "j", "j", "P", "y"] + ["j"] * 30 + ["k"] * 8 + ["y", "k"],
    # Every bucket of Run settings expanded, so that its window scrolls, and
    # max_dendrites edited on the way back up.
    "an editor": ["\t", RIGHT] + ["j"] * 7 + [RIGHT] + ["j"] * 4 + [RIGHT] + ["j"] * 2 + [RIGHT] + ["j"] * 5
    + ["k"] * 16 + ["\r", "9", LEFT, "\x7f", "3", "\r"] + ["j"] * 12 + ["k"] * 3 + ["\t"] + ["j"] * 20 + ["k"] * 4,
    # An entry added to input_dimensions and the list saved.
    "a list entry": ["\t", "j", "j", RIGHT, "j", "\r"] + [RIGHT] * 4 + ["\r", *"-12", LEFT, "7", "\r"]
    + ["\x1b[F", "\r"] + ["j"] * 4 + ["k"],
    "a paste into a list entry": ["\t", "j", "j", "\r", "j", "\r"] + [RIGHT] * 4 + ["\r", *"1234567890" * 300]
    + [LEFT] * 5 + ["\x7f", *"42", "\r", "\x1b[F", "\r", "k", "k"],
    # Escape and the key after it arrive together, as the reader's one key:
    # overlays closed, the search left, a character of two bytes typed, an
    # arrow in either encoding, and "[" last, with nothing after it.
    "escape then a key": ["j"] * 5 + ["?", "\x1b", "j", "y", "\x1b", "s", "\x1b", "h", "\x1b", DOWN, "\x1b", "/", "é",
                          "\x7f", *"linear2", "\x1b", "\x1b", "k", "?", "\x1b", "\x1bOB", "\x1b", "["],
    "escape then a key in an editor": ["\t", "j", "j", RIGHT, "j", "\r"] + [RIGHT] * 4
    + ["\r", "7", "\x1b", "\x1b", "j", "j"],
}


def frames_written(output):
    """Every frame as written, style codes and all, in order."""
    return ["\x1b[?2026h" + part for part in output.split("\x1b[?2026h")[1:]]


@pytest.fixture
def same_as_one_by_one(cfg, run_ending, GNR, terminal, pty_stdin, encoder_stack, host_handlers, monkeypatch):
    """``same_as_one_by_one(typed, keys)``: the bytes `typed` at once on the
    first Targets frame of the encoder stack at 80x24 draw one frame, and it
    and the probes after it show what `keys` read one by one leave, with the
    same rules and settings."""

    def check(typed_at_once, keys):
        monkeypatch.setenv("COLUMNS", "80")
        monkeypatch.setenv("LINES", "24")
        # Ctrl-C ends both runs at once, whatever the burst left open.
        typed = {1: typed_at_once}
        typed.update({2 + n: key.encode() for n, key in enumerate(PROBES)})
        typed[2 + len(PROBES)] = b"\x03"
        Typist(cfg, monkeypatch, pty_stdin.master, typed)
        assert run_ending(encoder_stack) == ("exit", 0)
        burst_frames = frames_written(terminal.output())
        # The first frame, one for the burst, one for each probe.
        assert len(burst_frames) == 2 + len(PROBES)
        rules = [GNR.nvc.get_module_ids_to_ramulate(), GNR.nvc.get_module_ids_to_track(),
                 GNR.nvc.get_module_names_to_ramulate(), GNR.nvc.get_module_names_to_track()]
        settings = (GNR.nvc.get_max_dendrites(), GNR.nvc.get_input_dimensions(), GNR.nvc.get_improvement_threshold())

        monkeypatch.setattr(GNR, "nvc", GNR.NRVConfig())
        terminal.stdout.seek(0)
        terminal.stdout.truncate()
        script = list(keys) + PROBES

        def one_by_one():
            if not script:
                raise KeyboardInterrupt
            return script.pop(0)

        monkeypatch.setattr(cfg, "read_single_key", one_by_one)
        assert run_ending(encoder_stack) == ("exit", 0)
        frames = frames_written(terminal.output())
        assert len(frames) == 1 + len(keys) + len(PROBES)
        assert burst_frames[1:] == frames[len(keys):]
        assert rules == [GNR.nvc.get_module_ids_to_ramulate(), GNR.nvc.get_module_ids_to_track(),
                         GNR.nvc.get_module_names_to_ramulate(), GNR.nvc.get_module_names_to_track()]
        assert settings == (
            GNR.nvc.get_max_dendrites(), GNR.nvc.get_input_dimensions(), GNR.nvc.get_improvement_threshold()
        )

    return check


@pytest.mark.parametrize("burst", EXACT_BURSTS.values(), ids=EXACT_BURSTS.keys())
def test_a_burst_ends_on_the_frame_and_state_of_the_keys_one_by_one(same_as_one_by_one, burst):
    same_as_one_by_one("".join(burst).encode(), burst)


# Pastes among the keys of a burst, marked as the terminal marks them: the
# keys before, the text pasted, the keys after. Its line feeds and tabs are
# text, which a field leaves out.
PASTE_BURSTS = {
    "into the search field": (["j"] * 20 + ["/"], "line\rar\n2", ["\r", "n", "N"] + ["k"] * 3),
    "into the number editor": (["\t", "\r", "j", "j", "\r", "\x15"], "1\r2\t5", [LEFT, "\x7f", "\r", "j", "j"]),
    "into a list entry": (
        ["\t", "j", "j", RIGHT, "j", "\r"] + [RIGHT] * 4 + ["\r"],
        "-1\r2",
        [LEFT, "7", "\r", "\x1b[F", "\r", "j"],
    ),
}


@pytest.mark.parametrize("burst", PASTE_BURSTS.values(), ids=PASTE_BURSTS.keys())
def test_a_paste_in_a_burst_ends_where_its_characters_typed_one_by_one_do(same_as_one_by_one, burst):
    before, text, after = burst
    typed = "".join(before) + "\x1b[200~" + text + "\x1b[201~" + "".join(after)
    same_as_one_by_one(typed.encode(), before + [c for c in text if c >= " "] + after)


# --- A resize -------------------------------------------------------------------------


def resized_to(monkeypatch, columns):
    def resize():
        monkeypatch.setenv("COLUMNS", str(columns))
        os.kill(os.getpid(), signal.SIGWINCH)

    return resize


@pytest.mark.parametrize("state", ["targets", "help", "run settings editor"])
def test_a_resize_draws_the_frame_anew_without_a_key(
    frames_of, cfg, run_ending, terminal, pty_stdin, tall_model, host_handlers, monkeypatch, run_setting_keys, state
):
    to_state = {
        "targets": [],
        "help": ["?"],
        "run settings editor": run_setting_keys("max_dendrites") + ["\r"],
    }[state]
    typed = {n + 1: key.encode() for n, key in enumerate(to_state)}
    at = len(to_state) + 1
    typed[at] = resized_to(monkeypatch, 60)
    typed[at + 1] = b"\x03"
    Typist(cfg, monkeypatch, pty_stdin.master, typed)
    assert run_ending(tall_model) == ("exit", 0)
    frames = frames_of(terminal.output())
    # One frame more than keys typed: the resize drew one of its own.
    assert len(frames) == at + 1
    before, after = frames[at - 1], frames[at]
    if state != "run settings editor":  # an editor's frame is narrow at any width
        assert max(len(line) for line in before.splitlines()) > 60
    assert max(len(line) for line in after.splitlines()) <= 60
    title = before.strip().splitlines()[0].split()[0]
    assert title in after


# --- Ctrl-Z and SIGTSTP ------------------------------------------------------------------


def send_stop():
    os.kill(os.getpid(), signal.SIGTSTP)


@pytest.mark.parametrize("stop", [b"\x1a", send_stop], ids=["Ctrl-Z", "SIGTSTP"])
def test_a_stop_gives_the_terminal_back_and_takes_it_again(
    frames_of, cfg, run_ending, terminal, pty_stdin, tall_model, host_handlers, monkeypatch, stop
):
    recorder = StopRecorder(terminal, pty_stdin)
    monkeypatch.setattr(cfg, "os", recorder)
    Typist(cfg, monkeypatch, pty_stdin.master, {1: b"jj", 2: stop, 3: b"q", 4: b"y"})
    assert run_ending(tall_model) == ("exit", 0)
    assert recorder.stops == [STOPPED_AS_A_QUIT_DOES]
    frames = frames_of(terminal.output())
    # The frame is drawn anew on the alternate screen, nothing else changed.
    assert len(frames) == 4
    assert frames[2] == frames[1]
    output = terminal.output()
    assert output.count(EXIT_ALT) == output.count(ENTER_ALT) == 2
    assert output.count(UNMARK_PASTES) == output.count(MARK_PASTES) == 2
    assert pty_stdin.now() == pty_stdin.found
    assert signal.getsignal(signal.SIGTSTP) == signal.SIG_DFL


class PtyOutput:
    """The run's standard output on a real pseudo-terminal, so that frames
    are written as changes of the last one; what is written is kept for the
    test, and the other side is read all along so that no write waits."""

    def __init__(self):
        import threading

        self.master, self.slave = os.openpty()
        self.written = []
        self.reader = threading.Thread(target=self._read_all, daemon=True)
        self.reader.start()

    def _read_all(self):
        while True:
            try:
                if not os.read(self.master, 1 << 16):
                    return
            except OSError:
                return

    def write(self, text):
        self.written.append(text)
        data = text.encode("utf-8")
        while data:
            data = data[os.write(self.slave, data):]
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return True

    def fileno(self):
        return self.slave

    def getvalue(self):
        return "".join(self.written)

    def close(self):
        os.close(self.slave)
        self.reader.join()
        os.close(self.master)


def rows_from_the_first_column(frame):
    """The rows a frame writes from their first column on."""
    import re

    return {int(row) for row in re.findall(r"\x1b\[(\d+);1H", frame)}


@pytest.mark.parametrize("stop", [b"\x1a", send_stop], ids=["Ctrl-Z", "SIGTSTP"])
def test_the_frame_after_a_stop_is_written_whole_the_others_as_their_changes(
    cfg, run_ending, terminal, pty_stdin, tall_model, host_handlers, monkeypatch, stop
):
    output = PtyOutput()
    terminal.stdout = output
    recorder = StopRecorder(terminal, pty_stdin)
    monkeypatch.setattr(cfg, "os", recorder)
    Typist(cfg, monkeypatch, pty_stdin.master, {1: b"j", 2: stop, 3: b"j", 4: b"q", 5: b"y"})
    try:
        assert run_ending(tall_model) == ("exit", 0)
    finally:
        output.close()
    assert recorder.stops == [STOPPED_AS_A_QUIT_DOES]
    frames = output.getvalue().split("\x1b[?2026h")[1:]
    whole = set(range(1, 41))
    # the first frame, the one after the move, the one drawn anew after the
    # stop, the one after the next move
    assert [rows_from_the_first_column(frame) >= whole for frame in frames[:4]] == [True, False, True, False]
    # a move rewrites the rows it changes, not the screen
    assert len(rows_from_the_first_column(frames[1])) < 10


@pytest.mark.parametrize("stop", [b"\x1a", send_stop], ids=["Ctrl-Z", "SIGTSTP"])
def test_without_job_control_a_stop_changes_nothing(
    cfg, run_ending, terminal, pty_stdin, tall_model, host_handlers, monkeypatch, stop
):
    recorder = StopRecorder(terminal, pty_stdin, job_control=False)
    monkeypatch.setattr(cfg, "os", recorder)
    Typist(cfg, monkeypatch, pty_stdin.master, {1: stop, 2: b"q", 3: b"y"})
    assert run_ending(tall_model) == ("exit", 0)
    assert recorder.stops == []
    output = terminal.output()
    assert output.count(EXIT_ALT) == 1 and output.count(ENTER_ALT) == 1


def test_a_stop_during_the_save_waits_until_the_save_is_done(
    cfg, run_ending, GNR, terminal, keys, tiny_model, host_handlers, monkeypatch, tmp_path
):
    run_config = tmp_path / "run.json"
    recorder = StopRecorder(
        terminal, None, also=lambda: {"saved": run_config.exists(), "confirmed": GNR.nvc.get_configuration_confirmed()}
    )
    monkeypatch.setattr(cfg, "os", recorder)
    nvc = GNR.nvc
    persist = nvc.persist_config_outputs

    def persist_config_outputs(**kwargs):
        persist(**kwargs)
        send_stop()

    nvc.persist_config_outputs = persist_config_outputs
    keys.feed("s", "\r")
    assert run_ending(tiny_model) == ("return",)
    assert recorder.stops == [{**STOPPED_AS_A_QUIT_DOES, "saved": True, "confirmed": True}]
    assert nvc.get_configuration_confirmed() is True
