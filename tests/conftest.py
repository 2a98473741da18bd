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
