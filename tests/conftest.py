"""Fixtures shared by the test files: the installed modules and a fresh
configuration object for every test."""

import importlib
import os
import signal

import pytest
import torch
from torch import nn

from ramulatedai import layers
from ramulatedai.layers import NRVLayer

# A shell ignores Ctrl-C and Ctrl-\ for what it starts in the background
# (`bash scripts/test.sh &`, nohup), and every child the tests start would
# inherit that, so the tests of those keys would see nothing happen. The
# tests stand where a user's terminal does: both signals act as by default.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


@pytest.fixture
def cfg():
    """The installed configuration module."""
    return importlib.import_module("ramulatedai.configure_ramulatedai")


@pytest.fixture
def GNR():
    return importlib.import_module("ramulatedai.globals_ramulatedai")


@pytest.fixture
def file_layer():
    """The package's file layer (ramulatedai._files): every configuration
    file is read, checked, written and put back through its `os`, which a
    test stands in for."""
    return importlib.import_module("ramulatedai._files")


class LayerOs:
    """Stands in for the file layer's `os`: a call of a name given as a
    keyword goes to that function with the real os function first
    (``open=lambda real, path, *rest: real(path, *rest)``); every other name
    is the real os."""

    def __init__(self, **calls):
        self.calls = calls

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in self.calls:
            return real
        return lambda *args: self.calls[name](real, *args)


@pytest.fixture
def layer_os(file_layer, monkeypatch):
    """``layer_os(open=..., write=...)`` puts a LayerOs in the place of the
    file layer's `os` for the test and returns it."""

    def stand_in(**calls):
        standing = LayerOs(**calls)
        monkeypatch.setattr(file_layer, "os", standing)
        return standing

    return stand_in


@pytest.fixture(autouse=True)
def fresh_nvc(GNR, monkeypatch):
    """Every test starts from a new configuration object."""
    nvc = GNR.NRVConfig()
    monkeypatch.setattr(GNR, "nvc", nvc)
    return nvc


@pytest.fixture
def descriptions(cfg, monkeypatch, tmp_path):
    """A description file of the test's own, read afresh.

    Empties the description cache and points DESCRIPTION_FILE_NAME at an
    absolute path: joined to the module's directory by the platform's path
    rules, an absolute name stands for itself. Call the returned function
    with a JSON-able payload, raw text or bytes to write the file; it returns
    the path (call it with None to leave the file missing).
    """
    import json

    path = tmp_path / "configuration_descriptions.json"
    monkeypatch.setattr(cfg, "DESCRIPTION_CACHE", None)
    monkeypatch.setattr(cfg, "DESCRIPTION_FILE_NAME", str(path))

    def write(content):
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif isinstance(content, str):
            path.write_text(content)
        elif content is not None:
            path.write_text(json.dumps(content))
        return path

    return write


# Real model trees ------------------------------------------------------------

import torch
from torch import nn

SELECTION_ACCESSORS = (
    "get_module_ids_to_ramulate",
    "get_module_ids_to_track",
    "get_module_names_to_ramulate",
    "get_module_names_to_track",
    "set_module_ids_to_ramulate",
    "set_module_ids_to_track",
    "set_module_names_to_ramulate",
    "set_module_names_to_track",
)


@pytest.fixture
def selection_calls(fresh_nvc):
    """Names of the selection-list getters and setters called on the
    configuration object, in call order (the calls still go through)."""
    calls = []
    for name in SELECTION_ACCESSORS:
        original = getattr(fresh_nvc, name)

        def recorder(*args, _name=name, _original=original):
            calls.append(_name)
            return _original(*args)

        setattr(fresh_nvc, name, recorder)
    return calls


@pytest.fixture
def selection(fresh_nvc):
    """``selection()``: the four selection lists as they stand (ids to
    ramulate, ids to track, names to ramulate, names to track)."""
    return lambda: tuple(getattr(fresh_nvc, name)() for name in SELECTION_ACCESSORS[:4])


class SharedBlocksNet(nn.Module):
    """Two nested Sequentials sharing one Linear, a parameter-less ReLU, and a
    parameter registered on the root itself.

    Walk: .encoder, .encoder.0 (Linear 3->4), .encoder.1 (ReLU),
    .encoder.2 (shared Linear 4->4), .decoder, .decoder.0 (the shared Linear),
    .decoder.1 (Linear 4->2)."""

    def __init__(self):
        super().__init__()
        shared = nn.Linear(4, 4)
        self.encoder = nn.Sequential(nn.Linear(3, 4), nn.ReLU(), shared)
        self.decoder = nn.Sequential(shared, nn.Linear(4, 2))
        self.scale = nn.Parameter(torch.ones(3))


@pytest.fixture
def shared_model():
    return SharedBlocksNet()


class TiedLM(nn.Module):
    """An embedding and an output head that share one weight tensor.

    Walk: .embed (Embedding 10x4), .head (Linear 4->10 without bias, its
    weight the embedding's)."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(10, 4)
        self.head = nn.Linear(4, 10, bias=False)
        self.head.weight = self.embed.weight


@pytest.fixture
def tied_model():
    return TiedLM()


class TiedAcrossLevels(nn.Module):
    """A block that owns its inner Linear's weight under a second name and
    holds the inner Sequential twice; a head whose weight was replaced."""

    def __init__(self):
        super().__init__()
        self.block = nn.Module()
        self.block.inner = nn.Sequential(nn.Linear(3, 3), nn.Linear(3, 2))
        self.block.mirror = self.block.inner[0].weight
        self.block.twice = self.block.inner
        self.head = nn.Linear(2, 2)
        self.head.weight = nn.Parameter(torch.zeros(2, 2))


@pytest.fixture
def tied_across_levels_model():
    return TiedAcrossLevels()


class AttentionNet(nn.Module):
    """A MultiheadAttention (replaced by default) inside a block, beside a Linear.

    Walk: .block, .block.attn (MultiheadAttention 8, 2 heads),
    .block.attn.out_proj (NonDynamicallyQuantizableLinear), .block.proj
    (Linear 8->8), .head (Linear 8->2)."""

    def __init__(self):
        super().__init__()
        self.block = nn.Module()
        self.block.attn = nn.MultiheadAttention(8, 2)
        self.block.proj = nn.Linear(8, 8)
        self.head = nn.Linear(8, 2)


@pytest.fixture
def attention_model():
    return AttentionNet()


@pytest.fixture
def encoder_stack():
    """Sixteen TransformerEncoderLayers in a Sequential: 144 Targets rows,
    each layer a row with children and a replaced root (its self_attn, whose
    out_proj stays hidden until it is expanded).

    Walk: .0, .0.self_attn, .0.self_attn.out_proj, .0.linear1, .0.dropout,
    .0.linear2, .0.norm1, .0.norm2, .0.dropout1, .0.dropout2, .1, ..."""
    torch.manual_seed(0)
    return nn.Sequential(*[nn.TransformerEncoderLayer(8, 2, dim_feedforward=16) for _ in range(16)])


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(2, 2, 1)
        self.act = nn.ReLU()


class Stage(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = Block()
        self.norm = nn.LayerNorm(2)


class DeepNet(nn.Module):
    """Three levels of distinct classes.

    Walk: .stage (Stage), .stage.block (Block), .stage.block.conv (Conv1d),
    .stage.block.act (ReLU), .stage.norm (LayerNorm), .head (Linear 2->2)."""

    def __init__(self):
        super().__init__()
        self.stage = Stage()
        self.head = nn.Linear(2, 2)


@pytest.fixture
def deep_model():
    return DeepNet()


class Expert(nn.Module):
    def __init__(self):
        super().__init__()
        self.gate = nn.Linear(2, 2, bias=False)
        self.up = nn.Linear(2, 2, bias=False)
        self.down = nn.Linear(2, 2, bias=False)


class SparseMoE(nn.Module):
    def __init__(self, experts):
        super().__init__()
        self.gate = nn.Linear(2, experts, bias=False)  # the router
        self.experts = nn.ModuleList([Expert() for _ in range(experts)])


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
            setattr(self, name, nn.Linear(2, 2, bias=False))


class DecoderLayer(nn.Module):
    def __init__(self, experts):
        super().__init__()
        self.self_attn = Attention()
        self.mlp = SparseMoE(experts)
        self.input_norm = nn.LayerNorm(2)
        self.post_norm = nn.LayerNorm(2)


class MoELM(nn.Module):
    """A mixture-of-experts language model of 48 decoder layers with 8
    experts each: 2,068 modules.

    Walk: .embed (Embedding), .layers (ModuleList), then for each layer N
    .layers.N, .layers.N.self_attn with q_proj, k_proj, v_proj, o_proj,
    .layers.N.mlp (SparseMoE), .layers.N.mlp.gate (the router),
    .layers.N.mlp.experts, eight .layers.N.mlp.experts.E with gate, up and
    down, .layers.N.input_norm, .layers.N.post_norm; then .norm (LayerNorm)
    and .lm_head (Linear)."""

    def __init__(self, layers=48, experts=8):
        super().__init__()
        self.embed = nn.Embedding(10, 2)
        self.layers = nn.ModuleList([DecoderLayer(experts) for _ in range(layers)])
        self.norm = nn.LayerNorm(2)
        self.lm_head = nn.Linear(2, 10, bias=False)


@pytest.fixture(scope="session")
def moe_model():
    """The mixture-of-experts language model: thousands of Targets rows.
    Shared by the tests, which never change it."""
    return MoELM()
# --- Driving a configuration run in-process -------------------------------

import builtins
import importlib.util
import io
import pathlib
import re
import sys

RANK_VARIABLES = ("RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK")
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


class _TerminalStream(io.StringIO):
    def isatty(self):
        return True


class TerminalSys:
    """Stands in for the configuration module's ``sys`` binding: both standard
    streams report a terminal and ``stdout`` collects everything the run
    writes; every other name is the real ``sys``."""

    def __init__(self):
        self.stdin = _TerminalStream()
        self.stdout = _TerminalStream()

    def __getattr__(self, name):
        return getattr(sys, name)

    def output(self):
        return self.stdout.getvalue()


class Script:
    """A queue of answers handed out one per call; an exception instance in
    the queue is raised instead. Running past the end fails the test."""

    def __init__(self, what):
        self.what = what
        self.queue = []

    def feed(self, *items):
        self.queue.extend(items)
        return self

    def next(self):
        if not self.queue:
            raise AssertionError(f"the run asked for another {self.what} after the script ended")
        item = self.queue.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


def _visible(text):
    """What the run wrote, as text: each row of a frame on a line of its
    own, the codes that place, erase and colour the rows removed."""
    text = text.replace(_FRAME_START + "\x1b[1;1H", _FRAME_START)
    return _UI_CODES.sub("", _ROW_START.sub("\n", text))


class ScriptedKeys(Script):
    """The module's key reader, scripted. ``frames`` holds, for every key
    read, what the run wrote since the previous read (the frame the user
    was looking at when pressing that key) as text, one row a line, and
    ``raw_frames`` the same text as written."""

    def __init__(self, cfg, terminal):
        super().__init__("key")
        self._cfg = cfg
        self._terminal = terminal
        self._seen = 0
        self.frames = []
        self.raw_frames = []

    def quit_after(self, model, *presses):
        """Configure `model` with `presses`, then quit: the frames drawn
        after each press."""
        self.feed(*presses, "q", "y")
        with pytest.raises(SystemExit):
            self._cfg.set_ramulation_targets(model)
        return self.frames[1 : len(presses) + 1]

    def __call__(self):
        text = self._terminal.output()
        self.raw_frames.append(text[self._seen:])
        self.frames.append(_visible(text[self._seen:]))
        self._seen = len(text)
        return self.next()


class ScriptedLines(Script):
    """The host's ``input``: records each prompt and returns the next answer."""

    def __init__(self):
        super().__init__("line")
        self.prompts = []

    def __call__(self, prompt=""):
        self.prompts.append(prompt)
        return self.next()


_FRAME_START = "\x1b[?2026h"
_ROW_START = re.compile(r"\x1b\[\d+;1H")
_UI_CODES = re.compile(r"\x1b\[[0-9;]*m|\x1b\[\?2026[hl]|\x1b\[K|\x1b\[J|\x1b\[2J\x1b\[H")


def _frame_screens(text):
    """The visible text of every frame in what the run wrote, in order (one
    synchronized update each, its rows joined with line ends)."""
    screens = []
    for part in text.split(_FRAME_START)[1:]:
        part = part[: part.find("\x1b[?2026l")] if "\x1b[?2026l" in part else part
        screens.append(_UI_CODES.sub("", _ROW_START.sub("\n", part)[1:]))
    return screens


@pytest.fixture(scope="session")
def frame_screens():
    """``frame_screens(output)``: the visible text of every frame the run
    wrote, in order."""
    return _frame_screens


def _last_screen(text):
    """The visible text of the last screen in what the run wrote: its last
    frame (one synchronized update, a row at each cursor position), or what
    follows the last clear (the save step's prompt), its rows joined with
    line ends."""
    start = max(text.rfind(_FRAME_START), text.rfind("\x1b[2J\x1b[H"), 0)
    text = text[start:]
    if text.startswith(_FRAME_START):
        text = _ROW_START.sub("\n", text[len(_FRAME_START):])[1:]
    return _UI_CODES.sub("", text)


_ROW = re.compile(r"\x1b\[(\d+);1H((?:(?!\x1b\[\d+;1H).)*)", re.S)


def _frame_rows(text):
    """The rows of the last frame in `text` as written (style codes kept),
    without the codes that erase after them."""
    start = text.rindex(_FRAME_START) + len(_FRAME_START)
    end = text.index("\x1b[?2026l", start)
    rows = [row for _, row in _ROW.findall(text[start:end])]
    rows = [row.replace("\x1b[K", "").replace("\x1b[J", "") for row in rows]
    return rows[:-1] if rows and not rows[-1] else rows


@pytest.fixture(scope="session")
def frame_rows():
    """``frame_rows(output)``: the rows of the last frame the run wrote, as
    written (style codes kept)."""
    return _frame_rows


@pytest.fixture(scope="session")
def last_screen():
    """``last_screen(output)``: the visible text of the last screen the run
    wrote, rows joined with line ends."""
    return _last_screen


@pytest.fixture
def terminal(cfg, monkeypatch):
    """An attached terminal of 160 x 40 for the run, rank variables unset."""
    fake = TerminalSys()
    monkeypatch.setattr(cfg, "sys", fake)
    monkeypatch.setenv("COLUMNS", "160")
    monkeypatch.setenv("LINES", "40")
    monkeypatch.delenv("NO_COLOR", raising=False)
    for name in RANK_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return fake


@pytest.fixture
def keys(cfg, terminal, monkeypatch):
    """Scripted keys for a run: ``keys.feed("j", "p", ...)``."""
    script = ScriptedKeys(cfg, terminal)
    monkeypatch.setattr(cfg, "read_single_key", script, raising=False)
    return script


class FrameChecks:
    """The module's key reader for runs that check their frames: before it
    hands over the next scripted key it calls ``check(frame, key)`` with
    what the run wrote since the previous read (the frame that the key
    answers)."""

    def __init__(self, terminal, script, check):
        self._terminal = terminal
        self._seen = 0
        self.script = list(script)
        self.check = check

    def __call__(self):
        output = self._terminal.output()
        frame, self._seen = output[self._seen:], len(output)
        key = self.script.pop(0)
        self.check(frame, key)
        return key


@pytest.fixture
def frame_checks(cfg, terminal, monkeypatch):
    """``frame_checks(script, check)``: the run reads the keys of `script`,
    each after ``check(frame, key)`` has looked at the frame it answers."""

    def install(script, check):
        reader = FrameChecks(terminal, script, check)
        monkeypatch.setattr(cfg, "read_single_key", reader, raising=False)
        return reader

    return install


@pytest.fixture
def run_ending(cfg):
    """``run_ending(model)`` runs set_ramulation_targets and tells how it
    ended: ("return",), ("exit", code) or ("error", type name)."""

    def run(model):
        try:
            cfg.set_ramulation_targets(model)
            return ("return",)
        except SystemExit as stop:
            return ("exit", stop.code)
        except BaseException as error:  # a KeyboardInterrupt included
            return ("error", type(error).__name__)

    return run


@pytest.fixture
def pty_stdin(terminal):
    """The run's standard input on a real pseudo-terminal: `master` is its
    other side, `found` its attributes before the run, `now()` what it has."""
    import termios
    import types

    master, slave = os.openpty()

    class Input:
        def isatty(self):
            return True

        def fileno(self):
            return slave

    terminal.stdin = Input()
    yield types.SimpleNamespace(
        master=master, slave=slave, found=termios.tcgetattr(slave), now=lambda: termios.tcgetattr(slave)
    )
    os.close(master)
    os.close(slave)


@pytest.fixture
def lines(monkeypatch):
    """Scripted answers for the run's line prompts: ``lines.feed("")``."""
    script = ScriptedLines()
    monkeypatch.setattr(builtins, "input", script)
    return script


def _load_example(name):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def vit_example():
    """The example host (examples/configure_vit.py) as a module."""
    return _load_example("configure_vit")


@pytest.fixture
def vit(vit_example):
    """The example's small vision transformer: patch embedding, an encoder
    whose attention blocks are replaced roots, a head."""
    return vit_example.build_model()


# --- A child process on a pseudo-terminal -----------------------------------

def _load_harness():
    spec = importlib.util.spec_from_file_location(
        "terminal_harness", pathlib.Path(__file__).resolve().parent / "terminal_harness.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def terminal_harness():
    """tests/terminal_harness.py as a module (TerminalChild and its helpers)."""
    return _load_harness()


@pytest.fixture
def terminal_child(terminal_harness):
    """Start a child on a pseudo-terminal: ``terminal_child(argv, columns=100,
    rows=30, env=None, cwd=None)``; every child is killed and closed at the end
    of the test."""
    children = []

    def start(argv, **options):
        child = terminal_harness.TerminalChild(argv, **options)
        children.append(child)
        return child

    yield start
    for child in children:
        child.close()


@pytest.fixture
def rows_of(cfg):
    """The ids of the Targets rows of a model, replaced roots collapsed
    unless their id is in `expanded`, in display order."""

    def rows(model, expanded=()):
        return [
            entry["id"]
            for entry in cfg.get_module_entries(model)
            if not entry["in_replaced"] or entry["replaced_root"] in expanded
        ]

    return rows


# Characters that a terminal draws in sequences, and what they stand after:
# letters, digits and blanks; marks (combining, spacing, a virama) after
# Latin and Devanagari letters; the joiner, the text and emoji selectors,
# skin tones and regional indicators after emoji; Hangul jamo; wide, narrow,
# ambiguous and box characters.
SEQUENCE_POOL = (
    "ab1#© " "\u0301\u0308" "\u0915\u0924\u093e\u093f\u0941\u094d" "\u0b95\u0bbe\u0bcd"
    "\u0e01\u0e31\u0e33" "\u200d\u200c\ufe0e\ufe0f\u20e3" "\u2764\u263a\u2714\u231a\u2600"
    "\U0001f44d\U0001f600\U0001f468\U0001f469\U0001f467\U0001f9d1\U0001f3fb\U0001f3fd"
    "\U0001f1e9\U0001f1ea\U0001f1f8" "\u1100\u1161\u11a8\ud7b0\u4dc0\uac00" "\u4e2d\uff21\u2460\u2500"
)


class GraphemeRule:
    """How text is measured on the terminal, in wcwidth's own terms: the
    grapheme clusters of wcwidth.iter_graphemes, each taking wcwidth.width
    of it (a lone control character takes one cell, as in a shown form)."""

    @staticmethod
    def clusters(text):
        import wcwidth

        return list(wcwidth.iter_graphemes(text))

    @classmethod
    def cells(cls, text):
        import unicodedata

        import wcwidth

        return sum(
            1 if len(g) == 1 and unicodedata.category(g) == "Cc" else wcwidth.width(g) for g in cls.clusters(text)
        )

    @classmethod
    def boundaries(cls, text):
        """The positions between clusters, 0 and len(text) included."""
        at, cuts = 0, [0]
        for cluster in cls.clusters(text):
            at += len(cluster)
            cuts.append(at)
        return cuts


@pytest.fixture(scope="session")
def grapheme_rule():
    return GraphemeRule


@pytest.fixture(scope="session")
def sequence_texts():
    """600 texts of 1 to 14 characters from SEQUENCE_POOL, the same at every
    run."""
    import random

    pick = random.Random(28)
    return ["".join(pick.choices(SEQUENCE_POOL, k=pick.randint(1, 14))) for _ in range(600)]


@pytest.fixture
def screens_model():
    """A small model whose modules give every kind of Targets row: plain
    layers with parameters, containers without, nested blocks and a module
    that the training side restructures (multi-head attention)."""
    from torch import nn

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 4, 3)
            self.norm = nn.BatchNorm2d(4)

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 3, 1)
            self.body = nn.Sequential(Block(), Block())
            self.attn = nn.MultiheadAttention(8, 2)
            self.head = nn.Linear(8, 2)
            self.drop = nn.Dropout()

    return Net()


@pytest.fixture
def clean():
    """The installed clean-up module, with threading switched off again after the test."""
    module = importlib.import_module("ramulatedai.clean_ramulatedai")
    saved = module.doing_threading
    yield module
    module.doing_threading = saved


# With threading on, a converted layer runs its modules side by side when
# torch's intra-op threads times its modules fit the usable cores and its
# largest input tensor has at least this many elements.
SIDE_BY_SIDE_ELEMENTS = 16384


class SideBySide:
    """Where a converted layer's modules can run side by side: one intra-op
    thread, inputs of SIDE_BY_SIDE_ELEMENTS elements, and `modules` modules
    per layer at most (the usable cores)."""

    elements = SIDE_BY_SIDE_ELEMENTS
    # Before torch 2.8, torch cannot tell whether saved-tensor hooks are set,
    # and a layer whose call records an autograd graph runs on the caller's
    # thread.
    sees_saved_tensor_hooks = hasattr(torch._C._autograd, "_top_saved_tensors_default_hooks")

    def __init__(self):
        self.cores = len(os.sched_getaffinity(0))

    def inputs(self, width, *, elements=SIDE_BY_SIDE_ELEMENTS):
        """A batch of rows of `width` with at least `elements` elements."""
        return torch.randn(-(-elements // width), width)

    def fits(self, modules):
        return 2 <= modules <= self.cores


@pytest.fixture
def side_by_side(clean):
    """One torch intra-op thread for the test, so that a layer of up to as
    many modules as there are cores runs them side by side on large inputs."""
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield SideBySide()
    torch.set_num_threads(saved)


# A small trained model: a convolutional stem, linear blocks in a ModuleList
# of Sequentials, an encoder held in an attribute and a recurrent layer with
# processors. Every NRVLayer has two or three dendrite layers; all but one
# have skip weights. The classes live at module level so that a whole model
# can be pickled.


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = NRVLayer(
            nn.Linear(16, 16),
            [nn.Linear(16, 16), nn.Linear(16, 16)],
            processors=[layers.ScaledInputProcessor(0.5), None, None],
            view_shape=[1, 16],
            node_index=3,
        )
        self.norm = nn.LayerNorm(16)

    def forward(self, x):
        return self.norm(self.proj(x))

class TrainedNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = NRVLayer(
            nn.Conv2d(3, 8, 3, padding=1),
            [nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(3, 8, 3, padding=1)],
            view_shape=[1, 8, 1, 1],
            node_index=0,
        )
        self.pool = nn.AdaptiveAvgPool2d(2)
        self.blocks = nn.ModuleList(
            [
                nn.Sequential(
                    NRVLayer(nn.Linear(32, 16), [nn.Linear(32, 16) for _ in range(3)], view_shape=[1, 16],
                             node_index=1),
                    nn.ReLU(),
                ),
                nn.Sequential(
                    NRVLayer(nn.Linear(16, 16), [nn.Linear(16, 16), nn.Linear(16, 16)], node_index=2),
                    nn.Tanh(),
                ),
            ]
        )
        self.encoder = Encoder()
        self.rnn = NRVLayer(
            nn.GRU(16, 16, batch_first=True),
            [nn.GRU(16, 16, batch_first=True), nn.GRU(16, 16, batch_first=True)],
            processors=[layers.DendriteOutputProcessor(), layers.DendriteOutputProcessor(),
                        layers.FinalOutputProcessor()],
            view_shape=[1, 1, 16],
            node_index=4,
        )
        self.head = nn.Linear(16, 4)

    def forward(self, x):
        x = self.pool(self.stem(x)).flatten(1)
        for block in self.blocks:
            x = block(x)
        x = self.encoder(x)
        x = self.rnn(x.unsqueeze(1).repeat(1, 3, 1)).mean(1)
        return self.head(x)


@pytest.fixture
def trained_model():
    """A factory of the small trained model, seeded for repeatable weights."""

    def build(seed=0):
        torch.manual_seed(seed)
        return TrainedNet()

    return build


# --- Faults that root does not meet -------------------------------------------

import json as _json
import os as _os
import shutil as _shutil
import tempfile as _tempfile


def _outcome(action):
    try:
        return ["ok", action()]
    except Exception as error:  # the test compares the kind and the text
        return ["error", type(error).__name__, str(error)]


# Only against a hang: far longer than any of these runs takes on a loaded machine.
UNPRIVILEGED_DEADLINE = 120.0


@pytest.fixture
def unprivileged():
    """Run ``action()`` as a user without root's rights and return
    ``["ok", result]`` or ``["error", type name, message]``; the result must
    be JSON-able. Under root the action runs in a forked child that has
    dropped to the user "nobody" (with the supplementary `groups`, none by
    default), so permission bits stop it as they stop a user; otherwise it
    runs in this process. A child that has not answered within two minutes (a
    save that waits on a named pipe, say) is killed and fails the test."""
    import pwd
    import select as _select
    import signal as _signal
    import time as _time

    def run(action, groups=()):
        if _os.geteuid() != 0:
            return _outcome(action)
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("no unprivileged user to drop to")
        read_end, write_end = _os.pipe()
        pid = _os.fork()
        if pid == 0:  # the child: never returns into pytest
            try:
                _os.close(read_end)
                _os.setgroups(list(groups))
                _os.setgid(nobody.pw_gid)
                _os.setuid(nobody.pw_uid)
                payload = _json.dumps(_outcome(action))
            except BaseException as error:
                payload = _json.dumps(["crash", repr(error)])
            _os.write(write_end, payload.encode())
            _os._exit(0)
        _os.close(write_end)
        chunks = []
        end = _time.monotonic() + UNPRIVILEGED_DEADLINE
        while True:
            left = end - _time.monotonic()
            ready, _, _ = _select.select([read_end], [], [], max(left, 0))
            if not ready:
                _os.kill(pid, _signal.SIGKILL)
                _os.waitpid(pid, 0)
                _os.close(read_end)
                pytest.fail(f"the unprivileged run did not end within {UNPRIVILEGED_DEADLINE:.0f} s")
            chunk = _os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        _os.close(read_end)
        _os.waitpid(pid, 0)
        result = _json.loads(b"".join(chunks) or b'["crash", "no answer"]')
        assert result[0] != "crash", result[1]
        return result

    return run


@pytest.fixture
def hang_guard():
    """Fail a test whose own process waits for more than two minutes (opening a
    named pipe, say) instead of hanging the suite."""
    import signal as _signal

    def expire(*_):
        raise AssertionError("the test did not end within two minutes")

    previous = _signal.signal(_signal.SIGALRM, expire)
    _signal.setitimer(_signal.ITIMER_REAL, UNPRIVILEGED_DEADLINE)
    yield
    _signal.setitimer(_signal.ITIMER_REAL, 0)
    _signal.signal(_signal.SIGALRM, previous)


@pytest.fixture
def special_node():
    """Make a node that is no regular file: ``special_node(path, "named
    pipe")`` or ``special_node(path, "character device")`` (a device like
    the machine's null device, of the test's own; making one needs root)."""
    import stat as _stat

    def make(path, kind):
        if kind == "named pipe":
            _os.mkfifo(path, 0o666)
        elif kind == "character device":
            try:
                _os.mknod(path, _stat.S_IFCHR | 0o666, _os.makedev(1, 3))
            except PermissionError:
                pytest.skip("making a device needs root")
        else:
            raise ValueError(kind)
        _os.chmod(path, 0o666)
        return pathlib.Path(path)

    return make


@pytest.fixture
def append_only():
    """Give files or folders the file system's append-only flag: a folder
    then takes new files but lets none be renamed or removed, and a file
    takes writes at its end only. ``append_only(path)`` uses ``chattr +a``,
    which needs root and a file system that keeps the flag (ext4 does), and
    skips the test where it is refused; the flags are taken off at the end."""
    import subprocess

    flagged = []

    def make(path):
        if _shutil.which("chattr") is None:
            pytest.skip("no chattr to set the append-only flag with")
        done = subprocess.run(["chattr", "+a", str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"chattr +a is refused here: {done.stderr.strip()}")
        flagged.append(path)
        return path

    yield make
    for path in reversed(flagged):
        subprocess.run(["chattr", "-a", str(path)], check=True)


@pytest.fixture
def open_dir():
    """A new directory that every user may enter and read (for runs as an
    unprivileged user); removed with its content at the end."""
    path = _tempfile.mkdtemp(prefix="ramulatedai-")
    _os.chmod(path, 0o755)
    yield pathlib.Path(path)
    for root, dirs, _ in _os.walk(path):
        for name in dirs:
            _os.chmod(_os.path.join(root, name), 0o755)
    _shutil.rmtree(path)


# --- A small model whose modules with parameters all have a mode -----------


@pytest.fixture
def tiny_model(fresh_nvc, tmp_path):
    """Two linear layers around an activation: .fc1 ramulated and .fc2
    tracked by id, so the save overlay offers "just this run" first; the run
    config is tmp_path/run.json."""
    from torch import nn

    class Tiny(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = nn.Linear(4, 4)
            self.act = nn.ReLU()
            self.fc2 = nn.Linear(4, 2)

    fresh_nvc.set_module_ids_to_ramulate([".fc1"])
    fresh_nvc.set_module_ids_to_track([".fc2"])
    fresh_nvc.set_run_config_path(str(tmp_path / "run.json"))
    return Tiny()


@pytest.fixture
def run_setting_keys(cfg):
    """Keys that lead from a fresh Targets screen to the row of a setting on
    the Run settings screen, expanding its bucket on the way:
    ``run_setting_keys("max_dendrites")``. Up and down pass over dividers, so
    a divider costs no key."""

    def keys_to(name):
        buckets = [row["bucket"] for row in cfg.build_run_items({})]
        everything = cfg.build_run_items({bucket: True for bucket in buckets})
        bucket = next(row["bucket"] for row in everything if row.get("name") == name)
        start = buckets.index(bucket)
        rows = cfg.build_run_items({bucket: True})
        target = next(i for i, row in enumerate(rows) if row.get("name") == name)
        moves = sum(1 for row in rows[start + 1 : target + 1] if row["type"] != "divider")
        return ["\t"] + ["j"] * start + ["\r"] + ["j"] * moves

    return keys_to


# --- Signal handlers of the test's process -------------------------------------

import signal as _signal

HANDLED_SIGNALS = (
    _signal.SIGTERM, _signal.SIGHUP, _signal.SIGQUIT, _signal.SIGINT, _signal.SIGTSTP, _signal.SIGCONT,
    _signal.SIGWINCH,
)


@pytest.fixture
def host_handlers():
    """The test's process keeps its own handlers of the signals a run
    handles: each test starts from the default action of every one of them
    but SIGINT, which has the interpreter's own handler, and gets them back."""
    found = {signum: _signal.getsignal(signum) for signum in HANDLED_SIGNALS}
    for signum in HANDLED_SIGNALS:
        _signal.signal(signum, _signal.SIG_DFL)
    _signal.signal(_signal.SIGINT, _signal.default_int_handler)
    yield
    for signum, handler in found.items():
        _signal.signal(signum, handler)


# --- Environments beside the running one and the scripts' functions ----------

import subprocess as _subprocess
import sysconfig as _sysconfig

REPO = pathlib.Path(__file__).resolve().parent.parent


def _env_sh(snippet, venv, cwd=REPO):
    """Run a bash snippet after sourcing scripts/env.sh with VENV=venv."""
    return _subprocess.run(
        ["bash", "-c", f"source scripts/env.sh && {snippet}"],
        cwd=cwd,
        env=dict(_os.environ, VENV=str(venv)),
        stdin=_subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )


@pytest.fixture(scope="session")
def env_sh():
    """``env_sh(snippet, venv, cwd=REPO)``: run a bash snippet with the
    scripts' functions, for the environment ``venv``."""
    return _env_sh


def _linked_environment(path, leave_out=lambda name: False):
    """A new environment at `path`, made without pip, whose site-packages
    links to every entry of the running one but those `leave_out` names:
    what is installed here is found there, without a byte copied. Returns
    the environment and its site-packages."""
    _subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True)
    ours = pathlib.Path(_sysconfig.get_path("purelib"))
    site = pathlib.Path(_sysconfig.get_path("purelib", vars={"base": str(path), "platbase": str(path)}))
    for entry in ours.iterdir():
        if not leave_out(entry.name):
            (site / entry.name).symlink_to(entry)
    return path, site


@pytest.fixture(scope="session")
def linked_environment():
    """``linked_environment(path, leave_out=...)``: see _linked_environment."""
    return _linked_environment
