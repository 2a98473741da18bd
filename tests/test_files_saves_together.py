"""Two programs saving the same configuration files at once: the read, the
merge and the rename of a file are one step against any other writer, so
neither loses what the other saved; a save that has to wait says so in one
line, and Ctrl-C still ends it while it waits."""

import json
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

DEADLINE = 120.0
ROUNDS = 200

# A session that saves as the save step does, one round per line it reads:
# "offset run_config config_file scope value". It waits `offset` seconds
# (the random offset between the two sessions of a round), then writes the
# configuration object's outputs and merges its one override into both files.
SESSION = textwrap.dedent(
    """
    import json, sys, time
    from ramulatedai import globals_ramulatedai as GNR
    from ramulatedai import configure_ramulatedai as cfg
    print("ready", flush=True)
    for line in sys.stdin:
        offset, run_config, config_file, scope, value = json.loads(line)
        GNR.nvc.set_run_config_path(run_config)
        GNR.nvc.set_config_file(config_file)
        time.sleep(offset)
        try:
            GNR.nvc.persist_config_outputs(overwrite_config_file=True)
            cfg.persist_module_settings_updates({scope: {"max_dendrites": value}}, True)
        except Exception as error:
            print("error", repr(error), flush=True)
            continue
        print("saved", flush=True)
    """
)


class Session:
    """A Python program started with `script` and `arguments`, whose lines
    the test reads as they come."""

    def __init__(self, cwd, script=SESSION, *arguments):
        self.process = subprocess.Popen(
            [sys.executable, "-c", script, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd,
            bufsize=0,
        )
        self.pending = b""

    def end(self):
        """Closes the session's streams and reaps it, killing it first when
        it has not ended by itself (a failed test leaves no process behind)."""
        if self.process.stdin:
            self.process.stdin.close()
        try:
            self.process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        finally:
            self.process.stdout.close()

    def send(self, *values):
        self.process.stdin.write(json.dumps(values).encode() + b"\n")

    def said(self):
        """The session's next line; its end, or a hang, fails the test."""
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.process.stdout], [], [], DEADLINE)
            assert ready, "the session did not answer"
            data = os.read(self.process.stdout.fileno(), 4096)
            assert data, f"the session ended ({self.process.wait()})"
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def saved(self, paths):
        """Whether the session's save went through, saying at most that it
        waited for the other one (before any of its four writes)."""
        waits = {waiting_line(path) for path in paths}
        for _ in range(5):
            line = self.said()
            if line not in waits:
                return line == "saved" or line
        return "more waits than writes"


@pytest.fixture
def sessions(tmp_path):
    started = [Session(tmp_path), Session(tmp_path)]
    try:
        for session in started:
            assert session.said() == "ready"
        yield started
    finally:
        for session in started:
            session.end()


def test_two_sessions_saving_at_once_each_keep_their_overrides(sessions, tmp_path):
    rng = random.Random(41)
    rounds = []
    for number in range(ROUNDS):
        # Half the rounds merge into files a person wrote, half into a folder
        # that neither session has made yet.
        if number % 2 == 0:
            folder = tmp_path / f"kept{number}"
            folder.mkdir()
            for name in ("run.json", "config.json"):
                (folder / name).write_text(json.dumps({"hand": number}))
        else:
            folder = tmp_path / f"new{number}" / "runs"
        paths = (str(folder / "run.json"), str(folder / "config.json"))
        first, second = rng.uniform(0, 0.004), rng.uniform(0, 0.004)
        sessions[0].send(first, *paths, ".a", number)
        sessions[1].send(second, *paths, ".b", number)
        assert [session.saved(paths) for session in sessions] == [True, True]
        rounds.append((number, folder))

    for number, folder in rounds:
        for name in ("run.json", "config.json"):
            document = json.loads((folder / name).read_text())
            assert document["module_settings"] == {".a": {"max_dendrites": number}, ".b": {"max_dendrites": number}}, (
                f"round {number}: {name}"
            )
            assert document.get("hand") == (number if number % 2 == 0 else None)
        assert sorted(os.listdir(folder)) == ["config.json", "run.json"]


# Holds the folder of the file it is given and stops itself there, as a save
# that a debugger or a Ctrl-Z stopped midway; once continued, it saves.
HOLDER = textwrap.dedent(
    """
    import os, signal, sys
    from ramulatedai import _files

    def change(document):
        os.kill(os.getpid(), signal.SIGSTOP)
        return dict(document or {}, holder="saved")

    _files.update_json(sys.argv[1], change, "it was left unchanged")
    """
)


@pytest.fixture
def stopped_holder(tmp_path):
    """run.json in a folder that a stopped program holds; its save goes on
    once the test is over with the file."""
    path = tmp_path / "run.json"
    path.write_text('{"before": 1}')
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], cwd=tmp_path)
    _, status = os.waitpid(holder.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), status
    try:
        yield path
    finally:
        os.kill(holder.pid, signal.SIGCONT)
        assert holder.wait(DEADLINE) == 0
    assert json.loads(path.read_text()) == {"before": 1, "holder": "saved"}
    assert sorted(os.listdir(tmp_path)) == ["run.json"]


def waiting_line(path):
    return f"Waiting for another save in the folder of {str(path)!r} to finish."


# A configuration run on a model whose every module has a mode, saving to
# the run config it is given.
UI_SAVE = textwrap.dedent(
    """
    import sys
    from torch import nn
    from ramulatedai import globals_ramulatedai as GNR
    from ramulatedai.configure_ramulatedai import set_ramulation_targets
    GNR.nvc.set_run_config_path(sys.argv[1])
    GNR.nvc.set_module_names_to_ramulate(["Linear"])
    set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU(), nn.Linear(2, 2)))
    """
)


def test_ctrl_c_cancels_a_run_whose_save_waits_for_a_stopped_program(terminal_child, stopped_holder):
    child = terminal_child([sys.executable, "-c", UI_SAVE, str(stopped_holder)], columns=200, rows=24)
    child.wait_for("Targets")
    child.press("s")
    child.wait_for("just this run")
    child.press("\r", last=True)
    child.wait_for(waiting_line(stopped_holder))
    os.write(child.master, b"\x03")
    assert child.wait_exit() == 0
    assert "Configuration cancelled" in child.text()
    assert json.loads(stopped_holder.read_text()) == {"before": 1}
    assert child.attributes_now() == child.attributes_before


# A host that saves its configuration object's outputs, and says how the
# save ended.
HOST_SAVE = textwrap.dedent(
    """
    import sys
    from ramulatedai import globals_ramulatedai as GNR
    GNR.nvc.set_run_config_path(sys.argv[1])
    try:
        GNR.nvc.persist_config_outputs()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def test_ctrl_c_ends_a_host_s_save_that_waits_for_a_stopped_program(stopped_holder, tmp_path):
    saving = Session(tmp_path, HOST_SAVE, str(stopped_holder))
    try:
        assert saving.said() == waiting_line(stopped_holder)
        saving.process.send_signal(signal.SIGINT)
        assert saving.said() == "interrupted"
        assert saving.process.wait(DEADLINE) == 0
    finally:
        if saving.process.poll() is None:
            saving.process.kill()
        saving.end()
    assert json.loads(stopped_holder.read_text()) == {"before": 1}
