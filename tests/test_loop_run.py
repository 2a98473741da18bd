"""A configuration run from the set-up to its end: the short road of a model
without submodules, quitting, errors and end of input, and what the run
gives back to the terminal and the configuration object on every way out."""

import os
import signal
import threading

import pytest
import torch
from torch import nn

ENTER_ALT = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H"
EXIT_ALT = "\x1b[?25h\x1b[?1049l"
CANCELLED = (
    "Configuration cancelled — training did not start.\n"
    "Re-run to configure again, or set configuration_confirmed=True "
    "(GNR.nvc.set_configuration_confirmed(True)) to skip this screen.\n"
)


@pytest.fixture
def mlp():
    return nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))


TERMINATION = (signal.SIGTERM, signal.SIGHUP)


def quit_run(cfg, model):
    with pytest.raises(SystemExit) as caught:
        cfg.set_ramulation_targets(model)
    return caught.value


@pytest.mark.parametrize(
    "index, delta, length, expected",
    [(0, -1, 5, 0), (4, 10, 5, 4), (3, 1, 0, 0), (2, -10, 5, 0), (1, 1, 5, 2), (3, 1, -2, 0)],
)
def test_move_clamps_at_both_ends(cfg, index, delta, length, expected):
    assert cfg._move(index, delta, length) == expected


def test_short_road_confirms_after_enter(cfg, GNR, terminal, keys, lines):
    model = nn.Linear(3, 2)
    lines.feed("")
    assert cfg.set_ramulation_targets(model=model) is None
    out = terminal.output()
    assert out.startswith(ENTER_ALT)
    assert out.index(str(model) + "\n") < out.rindex(EXIT_ALT)
    assert out.endswith(EXIT_ALT)
    assert lines.prompts == ["Press Enter to confirm ramulation targets..."]
    assert keys.frames == []
    assert GNR.nvc.get_configuration_confirmed() is True
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_ctrl_c_at_the_short_road_prompt_quits(cfg, GNR, terminal, keys, lines):
    lines.feed(KeyboardInterrupt())
    assert quit_run(cfg, nn.Linear(3, 2)).code == 0
    out = terminal.output()
    assert out.endswith(EXIT_ALT + CANCELLED)
    assert GNR.nvc.get_configuration_confirmed() is False


def test_wrong_call_shapes_are_type_errors(cfg, terminal):
    with pytest.raises(TypeError):
        cfg.set_ramulation_targets()
    with pytest.raises(TypeError):
        cfg.set_ramulation_targets(nn.Linear(1, 1), nn.Linear(1, 1))
    with pytest.raises(TypeError):
        cfg.set_ramulation_targets(net=nn.Linear(1, 1))
    assert terminal.output() == ""


def test_quit_exits_with_status_zero_after_restoring_the_terminal(cfg, GNR, terminal, keys, mlp):
    keys.feed("q", "y")
    assert quit_run(cfg, mlp).code == 0
    out = terminal.output()
    assert out.startswith(ENTER_ALT)
    assert out.endswith(EXIT_ALT + CANCELLED)
    assert "Quit without configuring?" in keys.frames[1]
    assert GNR.nvc.get_configuration_confirmed() is False


@pytest.mark.parametrize("ending", [("q", "y"), ("j", KeyboardInterrupt())], ids=["quit", "ctrl-c"])
def test_quit_asks_the_interpreter_to_exit_after_the_two_lines(cfg, terminal, keys, mlp, ending):
    exits = []

    def exit(code=None):
        exits.append((code, terminal.output()))
        raise SystemExit(code)

    terminal.exit = exit
    keys.feed(*ending)
    quit_run(cfg, mlp)
    assert len(exits) == 1
    code, written = exits[0]
    assert code == 0
    assert written.endswith(EXIT_ALT + CANCELLED)


def test_ctrl_c_as_a_key_quits(cfg, GNR, terminal, keys, mlp):
    keys.feed("j", KeyboardInterrupt())
    assert quit_run(cfg, mlp).code == 0
    assert terminal.output().endswith(EXIT_ALT + CANCELLED)


_MISSING = object()


@pytest.mark.parametrize("previous, after", [(_MISSING, True), (False, False), ("keep", "keep"), (True, True)])
@pytest.mark.parametrize("ending", ["quit", "error", "short road"])
def test_auto_persist_is_held_off_during_the_run_and_restored(
    cfg, GNR, terminal, keys, lines, mlp, previous, after, ending
):
    nvc = GNR.nvc
    if previous is _MISSING:
        del vars(nvc)["_auto_persist_config"]
    else:
        vars(nvc)["_auto_persist_config"] = previous
    seen = []
    original = nvc.set_module_ids_to_ramulate

    def spying_setter(ids):
        seen.append(vars(nvc)["_auto_persist_config"])
        if ending == "error" and ids:
            raise RuntimeError("setter broke")
        original(ids)

    nvc.set_module_ids_to_ramulate = spying_setter
    model = mlp
    if ending == "quit":
        keys.feed("p", "q", "y")
        quit_run(cfg, model)
    elif ending == "error":
        keys.feed("p")
        with pytest.raises(RuntimeError, match="setter broke"):
            cfg.set_ramulation_targets(model)
    else:
        lines.feed("")
        cfg.set_ramulation_targets(nn.Linear(1, 1))
    assert seen and set(seen) == {False}
    assert vars(nvc)["_auto_persist_config"] == after


def test_setter_error_leaves_the_call_with_the_terminal_restored(cfg, GNR, terminal, keys, mlp):
    def broken(ids):
        if ids:
            raise RuntimeError("cannot store ids")

    GNR.nvc.set_module_ids_to_ramulate = broken
    keys.feed("p")
    with pytest.raises(RuntimeError, match="cannot store ids"):
        cfg.set_ramulation_targets(mlp)
    out = terminal.output()
    assert out.endswith(EXIT_ALT)
    assert "Configuration cancelled" not in out
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_model_error_leaves_the_call_with_the_terminal_restored(cfg, GNR, terminal, keys):
    class Broken(nn.Module):
        def named_modules(self, *args, **kwargs):
            raise ValueError("model walk failed")

    with pytest.raises(ValueError, match="model walk failed"):
        cfg.set_ramulation_targets(Broken())
    assert terminal.output().endswith(EXIT_ALT)
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_failing_alternate_screen_is_not_left_but_the_flag_is_restored(cfg, GNR, terminal, keys, mlp):
    writes = []

    def write(text):
        if not writes:
            writes.append(text)
            raise OSError("terminal gone")
        writes.append(text)
        return len(text)

    terminal.stdout.write = write
    with pytest.raises(OSError, match="terminal gone"):
        cfg.set_ramulation_targets(mlp)
    assert not any(EXIT_ALT in text for text in writes[1:])
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_a_single_empty_key_is_ignored(cfg, terminal, keys, mlp):
    keys.feed("", "q", "y")
    assert quit_run(cfg, mlp).code == 0


def test_persistent_end_of_input_ends_the_run_with_an_error(cfg, GNR, terminal, keys, mlp):
    keys.feed(*[""] * 1000)
    with pytest.raises(EOFError, match="end of input"):
        cfg.set_ramulation_targets(mlp)
    # It gives up after a short run of empty keys, not after the whole script.
    assert 2 <= len(keys.frames) <= 100
    assert terminal.output().endswith(EXIT_ALT)
    assert vars(GNR.nvc)["_auto_persist_config"] is True


def test_empty_keys_between_real_keys_do_not_add_up(cfg, terminal, keys, mlp):
    keys.feed(*(["", "", "", "j"] * 20), "q", "y")
    assert quit_run(cfg, mlp).code == 0


def test_every_frame_is_drawn_whole_and_selection_is_normalised_each_pass(cfg, GNR, terminal, keys, mlp):
    nvc = GNR.nvc
    nvc.set_module_ids_to_ramulate([".0", ".0"])
    nvc.set_module_ids_to_track([".0", ".2"])
    keys.feed("j", "q", "y")
    quit_run(cfg, mlp)
    # from the top row, in one synchronized update
    assert all(frame.startswith("\x1b[?2026h\x1b[1;1H") for frame in keys.raw_frames[1:])
    assert nvc.get_module_ids_to_ramulate() == [".0"]
    assert nvc.get_module_ids_to_track() == [".2"]


def test_real_torch_model_runs_through_the_targets_screen(cfg, terminal, keys, vit, rows_of):
    keys.feed("q", "y")
    quit_run(cfg, vit)
    frame = keys.frames[0]
    assert "Targets" in frame
    assert ".patch_embed.proj" in frame
    assert "will be restructured for NRV before training" in frame
    assert ".encoder.layers.0.self_attn.out_proj" not in frame
    assert torch.is_tensor(vit(torch.zeros(1, 3, 32, 32)))


def test_an_open_editor_takes_every_key(cfg, GNR, terminal, keys, mlp, tmp_path):
    import json

    run_config = tmp_path / "run.json"
    GNR.nvc.set_run_config_path(str(run_config))
    GNR.nvc.set_module_ids_to_ramulate([".0"])
    # Overrides of .0, then the editor of its first row (max_dendrites, 5):
    # "q", "?", Tab and "s" do not reach the global keys.
    keys.feed("\r", "\r", "q", "?", "\t", "s", "\x7f", "\x7f", "\x7f", "7", "\r")
    # Back on the Overrides overlay: save, start anyway (.2 has no mode).
    keys.feed("s", "j", "\r")
    assert cfg.set_ramulation_targets(mlp) is None
    editor_frames = keys.frames[2:11]
    for frame in editor_frames:
        assert "Enter save · Esc cancel" in frame
        assert "Quit without configuring?" not in frame and "? or Esc to close" not in frame
    assert "5q?s" in keys.frames[6] and "57" in keys.frames[10]
    assert json.loads(run_config.read_text())["module_settings"] == {".0": {"max_dendrites": 57}}


def test_ctrl_c_in_an_open_editor_quits(cfg, GNR, terminal, keys, mlp):
    GNR.nvc.set_module_ids_to_ramulate([".0"])
    keys.feed("\r", "\r", "1", KeyboardInterrupt())
    assert quit_run(cfg, mlp).code == 0
    assert terminal.output().endswith(EXIT_ALT + CANCELLED)


def test_end_of_input_in_an_open_editor_ends_the_run(cfg, GNR, terminal, keys, mlp):
    GNR.nvc.set_module_ids_to_ramulate([".0"])
    keys.feed("\r", "\r", *[""] * 1000)
    with pytest.raises(EOFError):
        cfg.set_ramulation_targets(mlp)
    assert terminal.output().endswith(EXIT_ALT)


@pytest.mark.parametrize("answer", ["raises", "returns"])
@pytest.mark.parametrize("signum", TERMINATION, ids=["SIGTERM", "SIGHUP"])
def test_host_handler_of_a_termination_signal_runs_once_the_terminal_is_back(
    cfg, GNR, terminal, monkeypatch, mlp, host_handlers, signum, answer
):
    """A termination signal while the run waits for a key: the run ends as
    Ctrl-C ends it, then the handler that the host had set is called, once,
    and is in place again. What it raises goes on; when it returns, the run
    ends as a quit does."""
    GNR.nvc.__dict__["_auto_persist_config"] = "before the run"
    calls = []

    def host_handler(number, frame):
        calls.append((number, terminal.output(), GNR.nvc.__dict__["_auto_persist_config"], signal.getsignal(signum)))
        if answer == "raises":
            raise SystemExit(128 + number)

    signal.signal(signum, host_handler)
    during = []

    def read_single_key():
        during.append(signal.getsignal(signum))
        if len(during) > 1:
            raise AssertionError("the run read another key after the signal")
        os.kill(os.getpid(), signum)
        return "j"

    monkeypatch.setattr(cfg, "read_single_key", read_single_key)
    code = quit_run(cfg, mlp).code
    assert len(during) == 1 and during[0] is not host_handler
    assert len(calls) == 1
    number, written, auto_persist, handler_then = calls[0]
    assert number == signum
    assert written.startswith(ENTER_ALT) and written.endswith(EXIT_ALT)
    assert auto_persist == "before the run"
    assert handler_then is host_handler and signal.getsignal(signum) is host_handler
    if answer == "raises":
        assert code == 128 + signum and terminal.output() == written
    else:
        assert code == 0 and terminal.output() == written + CANCELLED
    assert GNR.nvc.get_configuration_confirmed() is False


def test_the_run_sets_its_handlers_only_from_the_main_thread(cfg, terminal, monkeypatch, mlp, host_handlers):
    """In the main thread the run handles SIGTERM while it lasts but leaves
    an ignored SIGHUP ignored; in another thread, where handlers cannot be
    set, it runs with the host's handlers. Afterwards they are as found."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    found = {signum: signal.getsignal(signum) for signum in TERMINATION}
    during = []

    def read_single_key():
        during.append({signum: signal.getsignal(signum) for signum in TERMINATION})
        raise KeyboardInterrupt

    monkeypatch.setattr(cfg, "read_single_key", read_single_key)
    assert quit_run(cfg, mlp).code == 0
    assert {signum: signal.getsignal(signum) for signum in TERMINATION} == found

    ended = []

    def worker():
        try:
            cfg.set_ramulation_targets(mlp)
        except SystemExit as stop:
            ended.append(stop.code)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(120)
    assert ended == [0]
    in_main, in_worker = during
    assert callable(in_main[signal.SIGTERM]) and in_main[signal.SIGHUP] == signal.SIG_IGN
    assert in_worker == found
    assert {signum: signal.getsignal(signum) for signum in TERMINATION} == found
