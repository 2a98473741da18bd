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
