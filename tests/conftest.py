"""Fixtures shared by the test files: the installed modules and a fresh
configuration object for every test."""

import importlib

import pytest


@pytest.fixture
def cfg():
    """The installed configuration module."""
    return importlib.import_module("ramulatedai.configure_ramulatedai")


@pytest.fixture
def GNR():
    return importlib.import_module("ramulatedai.globals_ramulatedai")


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
