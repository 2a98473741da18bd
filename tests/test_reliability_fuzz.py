"""Seeded random key sequences driven through whole configuration runs on the
example vision transformer (whose attention blocks are replaced roots).

Every run must end in one of the ways a run may end: the call returns with
the configuration confirmed, the interpreter is asked to exit with status 0,
or the end of input at the file-name prompt reaches the caller. Whichever it
is, the alternate screen is left as often as it was entered, the
configuration object's auto-persist flag has its old value back, every
setting holds a value of the kind it had, and the configuration files are
JSON objects that kept their other keys. Taken together the runs must have
shown both screens, every overlay and both inline editors.

RAMULATEDAI_FUZZ_KEYS sets the number of keys in all (default 6000);
RAMULATEDAI_FUZZ_SEED replays one seed alone (as a failure names it).
"""

import builtins
import json
import os
import random

import pytest

TOTAL_KEYS = int(os.environ.get("RAMULATEDAI_FUZZ_KEYS", "6000"))
KEYS_PER_RUN = 400
ENTER_ALT, LEAVE_ALT = "\x1b[?1049h", "\x1b[?1049l"

# Every key the screens and editors use, and what a terminal may send besides.
KEY_CLASSES = {
    # class: (weight, keys)
    "cursor": (30, ["j", "k", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD"]),
    "page": (3, ["\x1b[5~", "\x1b[6~"]),
    "screen": (22, ["p", "t", "P", "T", "x", "y", "h", "\r", "\n", " "]),
    "tab": (4, ["\t"]),
    "escape": (5, ["\x1b"]),
    "erase": (4, ["\x7f", "\x1b[3~"]),
    "global": (2, ["?", "q", "s", "S", "Q"]),
    "answers": (3, ["y", "Y", "n", "N"]),
    "partial or unknown escapes": (3, ["\x1b[", "\x1b[1;", "\x1bO", "\x1b[Z", "\x1b[99~", "\x1b[1;5C",
                                       "\x1b[200~", "\x1b\xff", "\x1b[2J", "\x1b]0;t\x07"]),
    "control bytes": (3, ["\x00", "\x01", "\x02", "\x04", "\x08", "\x0b", "\x0c", "\x1a", "\x1c", "\x1f"]),
    "end of input": (1, [""]),
    "text": (4, ["é", "→", "😀", "中", "ß", "\u200b", "\ufffd"]),
    "stray high bytes": (2, ["\x80", "\xff", "\xc3", "\xa0", "\udcff"]),
    "digits": (12, list("0123456789-.e+")),
    "letters": (8, list("abcdfgilmouvwzABCDEFGHIJKLMNORUVWXZ")),
}
CTRL_C = "Ctrl-C"
SIZES = [(100, 40), (80, 24), (60, 16), (140, 50), (30, 8), (12, 4), (1, 1), (400, 3)]
# Answers to the file-name prompt of a save as default.
ANSWERS = ["", "   ", "\t", "cfg/chosen.json", "  spaced.json  ", EOFError, KeyboardInterrupt]

# What a frame shows, recognised on its text without colour codes.
MARKERS = {
    "targets screen": "Ramulation budget:",
    "run settings screen": "Dendrite growth",
    "help overlay": "? or Esc to close",
    "legend overlay": "h or Esc to close",
    "quit overlay": "Quit without configuring?",
    "type-rules overlay": "y or Esc to close",
    "save overlay": "Save configuration",
    "overrides overlay": "Overrides \u2014",
    "scalar editor": "Edit ",
    "list editor": "Save list and return",
}


def _tour(rng):
    """A short purposeful walk among the random keys, so that the deeper
    states (a bucket's list setting, an overridden module's rows) are met
    often: to a Run settings row and Enter, or a module ramulated and its
    Overrides rows entered."""
    down = ["j"] * rng.randint(0, 9)
    if rng.random() < 0.5:
        return ["\t", *down, rng.choice(["\x1b[C", "\r"]), *["j"] * rng.randint(0, 3), "\r"]
    return [*down, "p", "\r", *["j"] * rng.randint(0, 4), "\r"]


def key_sequence(seed, count):
    """The keys of one run, from the seed alone."""
    rng = random.Random(seed)
    classes = list(KEY_CLASSES)
    weights = [KEY_CLASSES[name][0] for name in classes]
    keys = []
    while len(keys) < count:
        draw = rng.random()
        if draw < 0.002:
            keys.append(CTRL_C)
        elif draw < 0.03:
            keys.extend(_tour(rng))
        else:
            name = rng.choices(classes, weights)[0]
            keys.append(rng.choice(KEY_CLASSES[name][1]))
    return keys[:count]


def kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float, str, list, type(None))):
        return type(value).__name__
    if callable(value):
        return "function"
    return type(value).__name__


SETTINGS = (
    "improvement_threshold", "max_dendrites", "n_epochs_to_switch", "history_lookback",
    "candidate_weight_init_multiplier", "learn_dendrites_live", "retain_all_dendrites", "verbose",
    "extra_verbose", "input_dimensions", "switch_mode", "nrv_forward_function",
)


def setting_kinds(nvc):
    kinds = {name: kind(getattr(nvc, "get_" + name)()) for name in SETTINGS}
    kinds["checkpoint_every_epochs"] = kind(nvc.checkpoint_every_epochs)
    return kinds


class FuzzKeys:
    """The module's key reader: hands out the run's keys one per call, changes
    the terminal size now and then, and records what each frame showed."""

    def __init__(self, cfg, terminal, keys, rng):
        self.cfg, self.terminal, self.keys, self.rng = cfg, terminal, list(keys), rng
        self.position = 0
        self.seen = 0
        self.shown = set()
        self.ended = False

    def _look(self):
        text = self.terminal.output()
        frame = self.cfg.strip_ansi(text[self.seen:])
        self.seen = len(text)
        for name, marker in MARKERS.items():
            if marker in frame and name not in ("scalar editor", "list editor"):
                self.shown.add(name)
        if MARKERS["scalar editor"] in frame:
            self.shown.add("list editor" if MARKERS["list editor"] in frame else "scalar editor")

    def __call__(self):
        self._look()
        if self.ended:
            raise AssertionError("the run read another key after Ctrl-C ended it")
        if self.rng.random() < 0.05:
            columns, lines = self.rng.choice(SIZES)
            os.environ["COLUMNS"], os.environ["LINES"] = str(columns), str(lines)
        if self.position >= len(self.keys):
            self.ended = True
            raise KeyboardInterrupt
        key = self.keys[self.position]
        self.position += 1
        if key == CTRL_C:
            self.ended = True
            raise KeyboardInterrupt
        return key

    def last_keys(self, count=12):
        return self.keys[max(0, self.position - count):self.position]


class Prompt:
    """The host's ``input`` at the save step's file-name prompt."""

    def __init__(self, rng):
        self.rng = rng
        self.prompts = []

    def __call__(self, prompt=""):
        self.prompts.append(prompt)
        answer = self.rng.choice(ANSWERS)
        if isinstance(answer, type):
            raise answer()
        return answer


def run_seed(cfg, GNR, vit_example, terminal, monkeypatch, tmp_path, seed, count):
    """One whole run on fresh state; returns (keys reader, how it ended), or
    fails naming the seed."""
    rng = random.Random(seed * 7919 + 1)
    directory = tmp_path / f"seed-{seed}"
    directory.mkdir()
    monkeypatch.chdir(directory)
    nvc = GNR.NRVConfig()
    monkeypatch.setattr(GNR, "nvc", nvc)
    terminal.stdout.seek(0)
    terminal.stdout.truncate()
    run_config = directory / "run" / "run_config.json"
    run_config.parent.mkdir()
    run_config.write_text(json.dumps({"kept": [1, 2], "module_settings": {".head": {"max_dendrites": 3}}}))
    nvc.set_run_config_path(str(run_config))
    if rng.random() < 0.5:
        nvc.set_config_file(str(directory / "config.json"))
    if rng.random() < 0.4:
        # Type rules from an earlier run: every module with parameters has a
        # mode, so the save overlay offers the save as default too.
        nvc.set_module_names_to_ramulate(["Conv2d", "Linear"])
        nvc.set_module_names_to_track(["LayerNorm"])
    previous = rng.choice([True, False, None, "missing"])
    if previous == "missing":
        del nvc.__dict__["_auto_persist_config"]
    else:
        nvc.__dict__["_auto_persist_config"] = previous
    kinds = setting_kinds(nvc)
    os.environ["COLUMNS"], os.environ["LINES"] = "100", "40"

    reader = FuzzKeys(cfg, terminal, key_sequence(seed, count), rng)
    monkeypatch.setattr(cfg, "read_single_key", reader, raising=False)
    prompt = Prompt(rng)
    monkeypatch.setattr(builtins, "input", prompt)
    model = vit_example.build_model()

    def failure(why):
        return (
            f"seed {seed}: {why}\n  after key #{reader.position}; the last keys: {reader.last_keys()!r}\n"
            f"  replay: RAMULATEDAI_FUZZ_SEED={seed} pytest {__file__}"
        )

    try:
        result = cfg.set_ramulation_targets(model)
    except SystemExit as stop:
        ended = "exit"
        assert stop.code == 0, failure(f"exit status {stop.code!r}")
    except EOFError:
        ended = "end of input at the prompt"
        assert prompt.prompts, failure("end of input outside the prompt")
    except BaseException as error:
        raise AssertionError(failure(f"the run ended with {type(error).__name__}: {error}")) from error
    else:
        ended = "return"
        assert result is None, failure(f"returned {result!r}")
        assert nvc.get_configuration_confirmed() is True, failure("returned without confirming")

    output = terminal.output()
    assert output.count(ENTER_ALT) >= 1, failure("the alternate screen was never entered")
    # The final step leaves the alternate screen also when the file-name
    # prompt had left it already, so there may be one leave more.
    assert output.count(LEAVE_ALT) >= output.count(ENTER_ALT), failure("the alternate screen was not left")
    assert output.rindex(LEAVE_ALT) > output.rindex(ENTER_ALT), failure("the run ended on the alternate screen")
    assert output.rindex("\x1b[?25h") > output.rindex("\x1b[?25l"), failure("the cursor was left hidden")

    if previous == "missing":
        assert nvc.__dict__.get("_auto_persist_config") is True, failure("auto-persist flag not restored")
    else:
        assert nvc.__dict__.get("_auto_persist_config") is previous, failure("auto-persist flag not restored")
    assert setting_kinds(nvc) == kinds, failure(f"setting kinds changed: {setting_kinds(nvc)} != {kinds}")
    assert nvc.get_switch_mode() in (0, 1, 2, 3), failure("switch mode out of range")
    for name in ("ids_to_ramulate", "ids_to_track", "names_to_ramulate", "names_to_track"):
        values = getattr(nvc, "get_module_" + name)()
        assert isinstance(values, list) and all(isinstance(v, str) for v in values), failure(name)

    for path in (run_config, directory / "config.json", directory / "cfg" / "chosen.json", directory / "spaced.json"):
        if path.exists():
            document = json.loads(path.read_text())
            assert isinstance(document, dict), failure(f"{path} is no JSON object")
            settings = document.get("module_settings", {})
            assert isinstance(settings, dict), failure(f"{path}: module_settings is no object")
            assert all(isinstance(values, dict) for values in settings.values()), failure(f"{path}: a scope")
            if path == run_config:
                assert document["kept"] == [1, 2], failure("the run config lost a key")
                assert ".head" in settings, failure("the run config lost a saved scope")
    return reader, ended


def test_random_keys_end_every_run_soundly(cfg, GNR, vit_example, terminal, monkeypatch, tmp_path):
    """Runs on seeds 0, 1, 2, ... until TOTAL_KEYS keys were handed out."""
    shown, endings, keys = set(), {}, 0
    replay = os.environ.get("RAMULATEDAI_FUZZ_SEED")
    seed = int(replay) if replay else 0
    while True:
        reader, ended = run_seed(cfg, GNR, vit_example, terminal, monkeypatch, tmp_path, seed, KEYS_PER_RUN)
        shown |= reader.shown
        endings[ended] = endings.get(ended, 0) + 1
        keys += reader.position
        seed += 1
        if replay or keys >= TOTAL_KEYS:
            break
    print(f"\nfuzz: {keys} keys in {seed} runs, endings {endings}, shown {sorted(shown)}")
    if not replay:
        assert shown == set(MARKERS), f"never shown: {sorted(set(MARKERS) - shown)}"


# Terminal faults in the middle of a run -----------------------------------------


class FailingStream:
    """Standard output that works until `fail` is set, then raises `error`
    on every write and flush (a closed stream, a hung-up terminal)."""

    def __init__(self, inner, error):
        self.inner, self.error, self.fail = inner, error, False

    def write(self, text):
        if self.fail:
            raise self.error
        return self.inner.write(text)

    def flush(self):
        if self.fail:
            raise self.error

    def __getattr__(self, name):
        return getattr(self.inner, name)


TERMINAL_FAULTS = {
    # fault: (what the key reader does at the third key, error expected, screen still reachable)
    "standard output closed": ("close output", ValueError, False),
    "terminal hung up on write": ("output EIO", OSError, False),
    "terminal hung up on read": (OSError(5, "Input/output error"), OSError, True),
    "standard input stays at end of input": ("", EOFError, True),
}


@pytest.mark.parametrize("fault", list(TERMINAL_FAULTS))
def test_terminal_fault_mid_run(cfg, fresh_nvc, terminal, monkeypatch, vit, fault):
    action, expected, screen_reachable = TERMINAL_FAULTS[fault]
    inner = terminal.stdout
    error = ValueError("I/O operation on closed file.") if action == "close output" else OSError(5, "EIO")
    stream = FailingStream(inner, error)
    terminal.stdout = stream
    fresh_nvc.__dict__["_auto_persist_config"] = "before the run"
    reads = []

    def reader():
        reads.append(None)
        if len(reads) < 3:
            return "j"
        if action in ("close output", "output EIO"):
            stream.fail = True
            return "k"
        if isinstance(action, BaseException):
            raise action
        if len(reads) > 200:
            raise AssertionError("the run kept reading at end of input")
        return action

    monkeypatch.setattr(cfg, "read_single_key", reader)
    with pytest.raises(expected):
        cfg.set_ramulation_targets(vit)
    assert fresh_nvc.__dict__["_auto_persist_config"] == "before the run"
    assert fresh_nvc.get_configuration_confirmed() is False
    if screen_reachable:
        assert inner.getvalue().endswith("\x1b[?25h\x1b[?1049l")


def test_error_of_the_run_survives_a_terminal_that_fails_afterwards(cfg, fresh_nvc, terminal, monkeypatch, vit):
    """A setter fails and the terminal is gone by the time the run restores
    it: the error that reaches the caller still carries the setter's."""
    stream = FailingStream(terminal.stdout, OSError(5, "Input/output error"))
    terminal.stdout = stream
    broken = RuntimeError("the setter broke")
    armed = []
    original = fresh_nvc.set_module_ids_to_ramulate

    def setter(value):
        if not armed:
            return original(value)
        stream.fail = True
        raise broken

    def reader():
        armed.append(True)
        return "p"  # a rule by id: the setter runs

    fresh_nvc.set_module_ids_to_ramulate = setter
    monkeypatch.setattr(cfg, "read_single_key", reader)
    with pytest.raises(Exception) as caught:
        cfg.set_ramulation_targets(vit)
    chain, error = [], caught.value
    while error is not None:
        chain.append(error)
        error = error.__context__
    assert broken in chain, chain
    assert fresh_nvc.__dict__["_auto_persist_config"] is True
