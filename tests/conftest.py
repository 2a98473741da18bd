"""Fixtures shared by the test files: the installed modules and a fresh
configuration object for every test."""

import importlib

import pytest
import torch
from torch import nn

from ramulatedai import layers
from ramulatedai.layers import NRVLayer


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
def clean():
    """The installed clean-up module, with threading switched off again after the test."""
    module = importlib.import_module("ramulatedai.clean_ramulatedai")
    saved = module.doing_threading
    yield module
    module.doing_threading = saved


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
