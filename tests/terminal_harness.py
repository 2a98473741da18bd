"""A child process on a pseudo-terminal of fixed size, read back through a
terminal emulator, for tests that type keys and look at the screen.

    with TerminalChild([sys.executable, "examples/configure_vit.py"]) as child:
        child.wait_for("Targets")
        child.press("j")
        ...
        assert child.wait_exit() == 0
"""

import fcntl
import os
import select
import struct
import subprocess
import termios
import time

import pyte

# How long a wait for what the child does may last: only against a hang,
# far longer than anything takes on a loaded machine.
DEADLINE = 120.0
# Every frame ends its synchronized update.
FRAME_END = b"\x1b[?2026l"


def _take_terminal():
    # In the child, after setsid: make standard input the controlling terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class TerminalChild:
    def __init__(self, argv, columns=100, rows=30, env=None, cwd=None, pass_fds=()):
        self.columns, self.rows = columns, rows
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.attributes_before = termios.tcgetattr(self.slave)
        child_env = dict(os.environ if env is None else env)
        for name in ("COLUMNS", "LINES", "RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK"):
            child_env.pop(name, None)
        if env is None:
            # Colours as the tests expect them, whatever the tester's terminal.
            child_env.pop("NO_COLOR", None)
        child_env["TERM"] = "xterm-256color"
        child_env["PYTHONUNBUFFERED"] = "1"
        self.process = subprocess.Popen(
            argv,
            stdin=self.slave,
            stdout=self.slave,
            stderr=self.slave,
            cwd=cwd,
            env=child_env,
            start_new_session=True,
            preexec_fn=_take_terminal,
            pass_fds=pass_fds,
        )
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()

    # -- reading ------------------------------------------------------------

    def _pump(self, timeout):
        """Feed what the child wrote within `timeout` seconds to the screen;
        False when nothing arrived."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.raw.extend(data)
        self.stream.feed(data)
        return True

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def wait_for(self, needle, timeout=DEADLINE):
        """Read until `needle` is on the screen; fail with the screen shown."""
        end = time.monotonic() + timeout
        while needle not in self.text():
            if time.monotonic() > end:
                raise AssertionError(f"{needle!r} did not appear on the screen:\n{self.text()}")
            if not self._pump(0.05) and self.process.poll() is not None:
                self._pump(0.2)
                if needle in self.text():
                    break
                raise AssertionError(
                    f"the child exited ({self.process.returncode}) before {needle!r} appeared:\n"
                    f"{self.text()}"
                )
        return self.text()

    def wait_until(self, condition, what, timeout=DEADLINE):
        """Read what the child writes until `condition()` holds; fail with
        the screen shown."""
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                raise AssertionError(f"{what} did not happen:\n{self.text()}")
            self._pump(0.01)

    def wait_for_raw_bytes(self, needle, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while needle not in self.raw:
            if time.monotonic() > end:
                raise AssertionError(f"{needle!r} was not written")
            self._pump(0.05)

    # -- typing ---------------------------------------------------------------

    def in_raw_mode(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def waits_for_input(self, pid=None):
        """Is the child's main thread asleep waiting for input: in select or
        poll (the wait for a key, or a line prompt's), or in a read of the
        terminal?"""
        try:
            with open(f"/proc/{pid or self.process.pid}/wchan") as wchan:
                where = wchan.read()
        except OSError:
            return False
        return where.startswith(("poll_schedule_timeout", "do_select", "do_sys_poll", "n_tty_read", "wait_woken"))

    def wait_for_key_read(self, timeout=DEADLINE, pid=None):
        """Wait until the child waits for a key with the terminal in the UI's
        mode, then take all that it wrote before."""
        end = time.monotonic() + timeout
        while not (self.in_raw_mode() and self.waits_for_input(pid)):
            if time.monotonic() > end or self.process.poll() is not None:
                raise AssertionError(f"the child is not reading a key:\n{self.text()}")
            self._pump(0.01)
        while self._pump(0):
            pass

    def press(self, *keys, last=False, pid=None):
        """Type each key once the child is reading keys. After a key the run
        draws a new frame (one synchronized update) and reads the next key;
        wait for both, so that each key meets the frame drawn after the one
        before. With `last`, the final key ends the run: no frame follows.
        `pid` names the process that reads, where the child is a shell that
        runs it."""
        for position, key in enumerate(keys):
            self.wait_for_key_read(pid=pid)
            frames_before = self.raw.count(FRAME_END)
            os.write(self.master, key.encode())
            if last and position == len(keys) - 1:
                return
            end = time.monotonic() + DEADLINE
            while self.raw.count(FRAME_END) == frames_before:
                if time.monotonic() > end:
                    raise AssertionError(f"no frame followed the key {key!r}:\n{self.text()}")
                if not self._pump(0.05) and self.process.poll() is not None:
                    raise AssertionError(f"the child exited after the key {key!r}:\n{self.text()}")
            self.wait_for_key_read(pid=pid)

    def paste(self, data):
        """Write `data` at once, as a paste arrives, reading what the child
        writes meanwhile so that neither side waits on the other."""
        view = memoryview(data)
        while view:
            _, writable, _ = select.select([], [self.master], [], 0.05)
            if writable:
                view = view[os.write(self.master, view[:4096]) :]
            while self._pump(0):
                pass

    def type_line(self, text):
        """Answer a line prompt (the terminal's normal mode)."""
        os.write(self.master, (text + "\r").encode())

    def choose_save_as_default(self):
        """Open the save overlay and take "and save it as default" (every
        module with parameters has a mode, no config file is set): the run
        leaves the UI for its file-name prompt, and waits for a line there."""
        self.press("s")
        self.wait_for("just this run")
        self.press("j")
        self.wait_for("\u25b8 and save it as default")
        self.press("\r", last=True)
        self.wait_for("Config filename/path:")

    # -- the end ----------------------------------------------------------------

    def wait_exit(self, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > end:
                raise AssertionError(f"the child did not exit:\n{self.text()}")
            self._pump(0.05)
        while self._pump(0.2):
            pass
        return self.process.returncode

    def attributes_now(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
