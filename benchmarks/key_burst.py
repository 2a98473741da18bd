"""How long a held key takes to settle on a large model.

Starts a configuration run on a pseudo-terminal of 80 columns by 24 rows, on
a model of 2,403 rows, types 300 `j` at once (as a held key's auto-repeat or
a paste delivers them) and measures the time from the write to the moment
the run waits for the next key with every frame written; then the same for
the keys typed one at a time, each after the frame of the one before. It
prints both times, the frames drawn, and whether the burst settled within
the 2.5 s it is held to.

    python benchmarks/key_burst.py
    python benchmarks/key_burst.py --keys 100

Exit status 0 when the burst settles within its target, 1 otherwise.
"""

import argparse
import fcntl
import os
import select
import struct
import subprocess
import sys
import termios
import time

TARGET_SECONDS = 2.5
COLUMNS, ROWS = 80, 24
CLEAR = b"\x1b[2J"

HOST = """
from torch import nn
from ramulatedai.configure_ramulatedai import set_ramulation_targets
# 801 blocks of three modules: 2,403 rows below the root.
set_ramulation_targets(nn.Sequential(*[nn.Sequential(nn.Linear(2, 2), nn.ReLU()) for _ in range(801)]))
"""


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Child:
    def __init__(self):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
        env["TERM"] = "xterm-256color"
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOST], stdin=slave, stdout=slave, stderr=slave, env=env,
            start_new_session=True, preexec_fn=_take_terminal,
        )
        os.close(slave)
        self.raw = bytearray()

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        data = os.read(self.master, 1 << 16)
        self.raw.extend(data)
        return bool(data)

    def waiting(self):
        with open(f"/proc/{self.process.pid}/wchan") as wchan:
            return wchan.read().startswith(("poll_schedule_timeout", "do_select", "do_sys_poll"))

    def settle(self, deadline=120.0):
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

    def close(self):
        self.process.kill()
        self.process.wait()
        os.close(self.master)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--keys", type=int, default=300)
    args = parser.parse_args(argv)
    child = Child()
    try:
        while b"P/T whole type" not in child.raw:
            child.pump(0.1)
        child.settle()

        frames = child.raw.count(CLEAR)
        start = time.perf_counter()
        os.write(child.master, b"j" * args.keys)
        while child.raw.count(CLEAR) == frames:
            child.pump(0.01)
        child.settle()
        burst = time.perf_counter() - start
        burst_frames = child.raw.count(CLEAR) - frames

        start = time.perf_counter()
        for _ in range(args.keys):
            frames = child.raw.count(CLEAR)
            os.write(child.master, b"k")
            while child.raw.count(CLEAR) == frames:
                child.pump(0.01)
            child.settle()
        one_by_one = time.perf_counter() - start
    finally:
        child.close()
    print(f"{args.keys} keys at once:   {burst:6.2f} s, {burst_frames} frames drawn")
    print(f"{args.keys} keys one by one: {one_by_one:6.2f} s")
    held = burst <= TARGET_SECONDS * args.keys / 300
    print(f"burst within {TARGET_SECONDS * args.keys / 300:.2f} s: {'yes' if held else 'NO'}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
