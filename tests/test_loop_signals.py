"""Signals while a configuration run holds the terminal: the run's handlers
are put in place and taken away whole whatever interrupts the change, a
signal while the save writes or the terminal is put back waits until that is
done, and the first termination signal decides how the process ends."""

import json
import os
import signal

import pytest
from torch import nn

HANDLED_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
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


def outcome(cfg, model):
    """How the run ended: ("return",), ("exit", code) or ("error", type name)."""
    try:
        cfg.set_ramulation_targets(model)
        return ("return",)
    except SystemExit as stop:
        return ("exit", stop.code)
    except BaseException as error:  # a KeyboardInterrupt included
        return ("error", type(error).__name__)


def saved(path):
    document = json.loads(path.read_text())
    return document["max_dendrites"], document["configuration_confirmed"]


def interrupt_write_of(terminal, needle, signum=signal.SIGINT):
    """The terminal's output sends `signum` to the process when the run
    writes `needle`, before the text is written."""
    write = terminal.stdout.write

    def writing(text):
        if needle in text:
            os.kill(os.getpid(), signum)
        return write(text)

    terminal.stdout.write = writing


# The run changes handlers six times: its own for SIGTERM, SIGHUP and SIGINT
# at the start, the ones it found at the end. An interrupt raised from inside
# one of these changes (as the interpreter raises it there, for a signal that
# arrived before), just before or just after the handler is changed.
CHANGES = [(call, when) for call in range(6) for when in ("before", "after")]


@pytest.mark.parametrize("keys_typed", [QUIT, JUST_THIS_RUN], ids=["quit", "just this run"])
@pytest.mark.parametrize("call, when", CHANGES, ids=[f"change {c + 1} {w}" for c, w in CHANGES])
def test_an_interrupt_inside_a_handler_change_leaves_every_handler_as_found(
    cfg, GNR, terminal, keys, mlp, files, host_handlers, monkeypatch, call, when, keys_typed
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
    ended = outcome(cfg, mlp)

    assert handlers() == found
    if call < 3:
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


def test_ctrl_c_while_the_terminal_is_put_back_waits_for_it(cfg, terminal, keys, mlp, host_handlers):
    interrupt_write_of(terminal, EXIT_ALT)
    keys.feed(*QUIT)
    assert outcome(cfg, mlp) == ("exit", 0)
    assert terminal.output().endswith(EXIT_ALT + CANCELLED)


def test_the_first_termination_signal_decides_how_the_run_ends(cfg, terminal, mlp, host_handlers, monkeypatch):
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
    assert outcome(cfg, mlp) == ("exit", 128 + signal.SIGTERM)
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
        (signal.SIGTERM, "exits", ("exit", 128 + signal.SIGTERM)),
        (signal.SIGHUP, "returns", ("return",)),
    ],
    ids=["SIGINT", "SIGTERM, the host exits", "SIGHUP, the host's handler returns"],
)
def test_a_signal_during_the_save_acts_once_every_file_is_written(
    cfg, GNR, terminal, keys, mlp, files, host_handlers, file_layer, monkeypatch, tmp_path, where, signum,
    host_answer, ended
):
    calls = []
    if host_answer is not None:

        def host_handler(number, frame):
            calls.append((number, saved(files["run"]), saved(files["config"])))
            if host_answer == "exits":
                raise SystemExit(128 + number)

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
    assert outcome(cfg, mlp) == ended
    # Both files are whole and new; nothing else was left beside them.
    assert saved(files["run"]) == saved(files["config"]) == (9, True)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["config.json", "run.json"]
    assert "Configuration cancelled" not in terminal.output()
    assert terminal.output().endswith(EXIT_ALT)
    assert nvc.get_configuration_confirmed() is True
    if host_answer is not None:
        assert calls == [(signum, (9, True), (9, True))]
