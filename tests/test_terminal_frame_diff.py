"""Frames drawn over the last one on a real terminal: only the rows, or the
spans of rows, that changed are written, and the screen then shows what a
whole frame shows; a frame after a resize, after anything else was written
on the screen (the screen entered again after Ctrl-Z or a line prompt) or on
a stream that is no terminal is written whole."""

import fcntl
import io
import os
import re
import select
import signal
import struct
import termios
import threading

import pyte
import pytest

BEGIN, END = "\x1b[?2026h", "\x1b[?2026l"
POSITION = re.compile(r"\x1b\[(\d+);(\d+)H")


class PtyScreen:
    """A pseudo-terminal of `columns` x `lines` as the run's standard output,
    its other side read into a pyte screen. A thread reads what is written
    as it comes, as a terminal does: a frame larger than the pseudo-terminal
    holds would otherwise block its write for good."""

    def __init__(self, columns, lines):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
        os.set_blocking(self.master, False)
        self.stream = io.TextIOWrapper(io.FileIO(slave, "w"), encoding="utf-8", write_through=True)
        self.screen = pyte.Screen(columns, lines)
        self.feeder = pyte.ByteStream(self.screen)
        self.read = b""
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._read_on, daemon=True)
        self.reader.start()

    def _read_available(self):
        # Under the lock, so that what a drain returns keeps the order in
        # which it was written.
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except (BlockingIOError, OSError):
                return
            if not chunk:
                return
            self.read += chunk

    def _read_on(self):
        while not self.closing.is_set():
            readable, _, _ = select.select([self.master], [], [], 0.05)
            if readable:
                with self.lock:
                    self._read_available()

    def drain(self):
        """What was written since the last drain, fed to the screen."""
        with self.lock:
            self._read_available()
            data, self.read = self.read, b""
        self.feeder.feed(data)
        return data.decode("utf-8")

    def display(self):
        return [row.rstrip() for row in self.screen.display]

    def close(self):
        self.closing.set()
        self.reader.join()
        self.stream.close()
        os.close(self.master)


class WholeScreen:
    """Whole frames, each fed to a screen of its own."""

    def __init__(self, columns, lines):
        self.columns, self.lines = columns, lines

    def display(self, frame):
        screen = pyte.Screen(self.columns, self.lines)
        pyte.ByteStream(screen).feed(frame.encode("utf-8"))
        return [row.rstrip() for row in screen.display]


class Recorder(io.StringIO):
    """A stream that says it is a terminal but is none (it has no descriptor)."""

    def isatty(self):
        return True


class Sys:
    def __init__(self, stdout):
        self.stdin = Recorder()
        self.stdout = stdout

    def __getattr__(self, name):
        import sys

        return getattr(sys, name)


def rows_written(frame):
    """The rows a frame writes to, by its cursor positionings."""
    return {int(row) for row, _ in POSITION.findall(frame)}


def run_on(cfg, monkeypatch, model, script, stdout, drain, columns, lines, between=None):
    """Runs the configuration with `script`'s keys (then q, y) on a new
    configuration object; returns, for each key, what was written before it
    was read."""
    import ramulatedai.globals_ramulatedai as GNR

    monkeypatch.setattr(GNR, "nvc", GNR.NRVConfig())
    monkeypatch.setattr(cfg, "sys", Sys(stdout))
    monkeypatch.setenv("COLUMNS", str(columns))
    monkeypatch.setenv("LINES", str(lines))
    monkeypatch.delenv("NO_COLOR", raising=False)
    for name in ("RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK"):
        monkeypatch.delenv(name, raising=False)
    keys = list(script) + ["q", "y"]
    written = []

    def read_key():
        written.append(drain())
        if between is not None:
            between(len(written) - 1)
        return keys.pop(0)

    monkeypatch.setattr(cfg, "read_single_key", read_key, raising=False)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    return written


def last_frame(text):
    return text[text.rindex(BEGIN):]


SCRIPT = ["j", "j", "\x1b[6~", "k", "x", "p", "/", "b", "\r", "\t", "j", "\t", "?", "\x1b", "y", "j", "y"]


@pytest.mark.parametrize("columns, lines", [(80, 24), (200, 60), (40, 12)])
def test_a_frame_writes_what_changed_and_the_screen_shows_the_whole_frame(cfg, monkeypatch, vit, columns,
                                                                           lines):
    whole = Recorder()
    seen = [0]

    def drain_whole():
        text, seen[0] = whole.getvalue()[seen[0]:], len(whole.getvalue())
        return text

    whole_frames = run_on(cfg, monkeypatch, vit, SCRIPT, whole, drain_whole, columns, lines)
    expected = WholeScreen(columns, lines)
    pty_screen = PtyScreen(columns, lines)
    screens = []

    def on_screen(index):
        screens.append(pty_screen.display())

    try:
        diffed = run_on(cfg, monkeypatch, vit, SCRIPT, pty_screen.stream, pty_screen.drain, columns, lines,
                        between=on_screen)
    finally:
        pty_screen.close()
    assert len(diffed) == len(whole_frames)
    for index, (frame, full) in enumerate(zip(diffed, whole_frames)):
        assert screens[index] == expected.display(last_frame(full)), f"screen before key {index}"
        # never more than the whole frame, which a change of screen is
        assert len(last_frame(frame)) <= len(last_frame(full))
    # a move of the cursor rewrites fewer rows than the frame has: its two
    # rows and the footer's "row k of n" where the window does not scroll
    assert len(rows_written(diffed[1])) < len(rows_written(whole_frames[1]))
    if lines >= 24:
        assert len(rows_written(diffed[1])) <= 4


def test_a_move_at_200_by_60_writes_little(cfg, monkeypatch, vit):
    pty_screen = PtyScreen(200, 60)
    try:
        written = run_on(cfg, monkeypatch, vit, ["j", "j"], pty_screen.stream, pty_screen.drain, 200, 60)
    finally:
        pty_screen.close()
    assert len(written[0].encode()) > 3000
    assert all(len(frame.encode()) <= 1000 for frame in written[1:])


def whole_frame_rows(frame, lines):
    """Does the frame write each of its rows from the first column?"""
    starts = {int(row) for row, column in POSITION.findall(frame) if column == "1"}
    return starts >= set(range(1, min(lines, 10)))


def test_a_resize_or_a_changed_size_draws_the_next_frame_whole(cfg, monkeypatch, vit):
    def between(index):
        if index == 2:
            os.kill(os.getpid(), signal.SIGWINCH)
        if index == 4:
            monkeypatch.setenv("COLUMNS", "70")

    pty_screen = PtyScreen(80, 24)
    try:
        written = run_on(cfg, monkeypatch, vit, ["j", "j", "j", "j", "j"], pty_screen.stream, pty_screen.drain, 80,
                         24, between=between)
    finally:
        pty_screen.close()
    assert not whole_frame_rows(last_frame(written[2]), 24)
    # the frame drawn on the resize signal, after the key's own frame
    assert whole_frame_rows(last_frame(written[3]), 24)
    assert not whole_frame_rows(last_frame(written[4]), 24)
    assert whole_frame_rows(last_frame(written[5]), 24)


def test_anything_else_written_on_the_screen_draws_the_next_frame_whole(cfg, monkeypatch):
    # enter_alternate_screen clears the screen: the return from Ctrl-Z, from
    # a stop from outside and from a line prompt all go through it
    pty_screen = PtyScreen(60, 12)
    monkeypatch.setattr(cfg, "sys", Sys(pty_screen.stream))
    monkeypatch.setenv("COLUMNS", "60")
    monkeypatch.setenv("LINES", "12")
    try:
        state = cfg._new_scalar_editor("max_dendrites", 8, None)
        cfg._render_editor_frame(state)
        pty_screen.drain()
        cfg._handle_scalar_editor(state, "1", {})
        cfg._render_editor_frame(state)
        typed = pty_screen.drain()
        cfg.enter_alternate_screen()
        cfg._render_editor_frame(state)
        after_clear = pty_screen.drain()
        screen = pty_screen.display()
    finally:
        pty_screen.close()
    assert len(rows_written(typed)) <= 2 and "Edit max_dendrites" not in typed
    assert "Edit max_dendrites" in after_clear and whole_frame_rows(last_frame(after_clear), 5)
    assert screen[0] == "  Edit max_dendrites" and screen[2].startswith("  81")


def test_a_stream_that_is_no_terminal_gets_every_frame_whole(cfg, monkeypatch):
    out = Recorder()
    monkeypatch.setattr(cfg, "sys", Sys(out))
    monkeypatch.setenv("COLUMNS", "60")
    monkeypatch.setenv("LINES", "12")
    state = cfg._new_scalar_editor("max_dendrites", 8, None)
    cfg._render_editor_frame(state)
    first = out.getvalue()
    cfg._handle_scalar_editor(state, "1", {})
    cfg._render_editor_frame(state)
    second = out.getvalue()[len(first):]
    assert "Edit max_dendrites" in second and whole_frame_rows(second, 5)
