"""Bytes written to the terminal per key.

Runs ``set_ramulation_targets`` in-process on a model of about 200 Targets
rows at 80 x 24 and at 200 x 60, once writing to a stream that is no
terminal, where every frame is written whole (as every frame was before the
writer drew frames as changes of the last one), and once to a
pseudo-terminal, where a frame writes only what changed. For `j`, PgDn, a
character typed into the search field and Tab it prints the bytes of the
frame that follows the key, whole and changed, side by side.

    python benchmarks/frame_bytes.py

Exit status 0 when a `j` at 200 x 60 writes at most 1,000 bytes, 1 otherwise.
"""

import fcntl
import io
import os
import select
import struct
import sys
import termios
import threading

from torch import nn

import ramulatedai.configure_ramulatedai as cfg
import ramulatedai.globals_ramulatedai as GNR

SIZES = [(80, 24), (200, 60)]
# The keys measured, each with what it does; the others only lead to them.
SCRIPT = [("j", "j"), ("\x1b[6~", "PgDn"), ("/", None), ("l", "search character"), ("\x1b", None), ("\t", "Tab")]
TARGET_J_200x60 = 1000


def build_model():
    blocks = [nn.Sequential(nn.Linear(8, 8), nn.ReLU(), nn.LayerNorm(8), nn.Linear(8, 8)) for _ in range(40)]
    return nn.Sequential(*blocks)


class Recorder(io.StringIO):
    """A stream that the guard takes for a terminal but that is none."""

    def isatty(self):
        return True


class Pty:
    """A pseudo-terminal as the run's standard output. A thread reads its
    other side as it comes, as a terminal does: a whole frame at 200 x 60 is
    more than the pseudo-terminal holds, and its write would otherwise block
    for good."""

    def __init__(self, columns, lines):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
        os.set_blocking(self.master, False)
        self.stream = io.TextIOWrapper(io.FileIO(slave, "w"), encoding="utf-8", write_through=True)
        self.read = b""
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._read_on, daemon=True)
        self.reader.start()

    def _read_available(self):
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
        """What was written since the last drain."""
        with self.lock:
            self._read_available()
            data, self.read = self.read, b""
        return data

    def close(self):
        self.closing.set()
        self.reader.join()
        self.stream.close()
        os.close(self.master)


class Sys:
    def __init__(self, stdout):
        self.stdin = Recorder()
        self.stdout = stdout

    def __getattr__(self, name):
        return getattr(sys, name)


def bytes_per_key(model, stdout, drain, columns, lines):
    """The bytes written after each key of SCRIPT."""
    GNR.nvc = GNR.NRVConfig()
    os.environ["COLUMNS"], os.environ["LINES"] = str(columns), str(lines)
    os.environ.pop("NO_COLOR", None)
    keys = [key for key, _ in SCRIPT] + ["q", "y"]
    written = []

    def read_key():
        written.append(len(drain()))
        return keys.pop(0)

    real_sys, real_reader = cfg.sys, cfg.read_single_key
    cfg.sys, cfg.read_single_key = Sys(stdout), read_key
    try:
        cfg.set_ramulation_targets(model)
    except SystemExit:
        pass
    finally:
        cfg.sys, cfg.read_single_key = real_sys, real_reader
    # written[i] is what came before key i: the frame after key i is i + 1
    return {name: written[i + 1] for i, (_, name) in enumerate(SCRIPT) if name}


def main():
    model = build_model()
    results = {}
    for columns, lines in SIZES:
        recorder = Recorder()
        seen = [0]

        def drain_recorder():
            text = recorder.getvalue()[seen[0]:]
            seen[0] = len(recorder.getvalue())
            return text.encode("utf-8")

        whole = bytes_per_key(model, recorder, drain_recorder, columns, lines)
        pty = Pty(columns, lines)
        try:
            changed = bytes_per_key(model, pty.stream, pty.drain, columns, lines)
        finally:
            pty.close()
        results[(columns, lines)] = (whole, changed)

    header = f"{'key':<18}" + "".join(f"{f'{c}x{l} whole':>16}{f'{c}x{l} changed':>18}" for c, l in SIZES)
    print(header)
    for _, name in SCRIPT:
        if not name:
            continue
        row = f"{name:<18}"
        for size in SIZES:
            whole, changed = results[size]
            row += f"{whole[name]:>16,}{changed[name]:>18,}"
        print(row)
    j = results[(200, 60)][1]["j"]
    ok = j <= TARGET_J_200x60
    print(f"\nj at 200x60: {j:,} bytes (target at most {TARGET_J_200x60:,}): {'holds' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
