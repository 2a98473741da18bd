"""A configuration run in a child process on a pseudo-terminal (80 columns
by 24 rows unless told otherwise), for the benchmarks that time keys on a
real terminal."""

import fcntl
import os
import select
import struct
import subprocess
import sys
import termios
import time

COLUMNS, ROWS = 80, 24
# Every frame ends its synchronized update.
FRAME_END = b"\x1b[?2026l"


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Child:
    """`host` is the Python source the child runs, or with `argv` the
    arguments of the Python it runs."""

    def __init__(self, host=None, argv=None, columns=COLUMNS, rows=ROWS):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
        env["TERM"] = "xterm-256color"
        self.process = subprocess.Popen(
            [sys.executable, *(argv if argv is not None else ["-c", host])], stdin=slave, stdout=slave,
            stderr=slave, env=env, start_new_session=True, preexec_fn=_take_terminal,
        )
        os.close(slave)
        self.raw = bytearray()

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 1 << 16)
        except OSError:  # the child has closed the terminal
            return False
        self.raw.extend(data)
        return bool(data)

    def frames(self):
        return self.raw.count(FRAME_END)

    def waiting(self):
        with open(f"/proc/{self.process.pid}/wchan") as wchan:
            return wchan.read().startswith(("poll_schedule_timeout", "do_select", "do_sys_poll"))

    def settle(self, deadline=300.0):
        """Until the run waits for a key with all its output read."""
        end = time.monotonic() + deadline
        while True:
            while self.pump(0):
                pass
            if self.waiting() and not self.pump(0.002):
                return
            if time.monotonic() > end:
                raise SystemExit("the run did not settle")
            self.pump(0.005)

    def after_frame(self, frames):
        """Until a frame after the first `frames` is written and the run
        settles."""
        while self.frames() == frames:
            if not self.pump(0.01) and self.process.poll() is not None:
                raise SystemExit(f"the run ended:\n{self.raw[-2000:].decode(errors='replace')}")
        self.settle()

    def press(self, *keys):
        """Each key after the frame of the one before."""
        for key in keys:
            frames = self.frames()
            os.write(self.master, key)
            self.after_frame(frames)

    def send(self, data):
        """`data` at once, as a paste arrives, reading what the run writes
        meanwhile so that neither side waits on the other."""
        view = memoryview(data)
        while view:
            _, writable, _ = select.select([], [self.master], [], 0.05)
            if writable:
                view = view[os.write(self.master, view[:4096]):]
            while self.pump(0):
                pass

    def close(self):
        self.process.kill()
        self.process.wait()
        os.close(self.master)
