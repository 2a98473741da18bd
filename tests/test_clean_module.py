"""What loading the clean-up module gives: its attributes, the converted-layer
class, the documentation texts and the calling rules of its functions."""

import json
import subprocess
import sys
import textwrap
import threading

import pytest
import torch
from torch import nn

from ramulatedai.layers import NRVLayer


def test_attributes_in_binding_order(clean, GNR):
    names = [name for name in vars(clean) if not name.startswith("__")]
    assert names == [
        "GNR",
        "nn",
        "Thread",
        "doing_threading",
        "NRVModulePyThread",
        "get_pretrained_nrv_attr",
        "get_pretrained_nrv_var",
        "ModuleType",
        "make_module",
        "refresh_nrv",
        "refresh_net",
    ]
    assert clean.GNR is GNR
    assert clean.nn is nn
    assert clean.Thread is threading.Thread
    assert clean.doing_threading is False
    assert clean.ModuleType is clean.NRVModulePyThread


# Loads the module in a child whose finder raises the given error for one module name.
LOAD_WITH_REFUSED_IMPORT = """
import json, sys

class Refuse:
    def find_spec(self, fullname, path=None, target=None):
        if fullname == {name!r}:
            raise {error}
        return None

sys.modules.pop({name!r}, None)
sys.meta_path.insert(0, Refuse())
try:
    import ramulatedai.clean_ramulatedai
except BaseException as error:
    print(json.dumps([type(error).__name__, str(error), type(error.__cause__).__name__]))
else:
    print(json.dumps(None))
"""


@pytest.mark.parametrize(
    "name, error, expected",
    [
        (
            "ramulatedai.globals_ramulatedai",
            "ModuleNotFoundError('gone', name='ramulatedai.globals_ramulatedai')",
            ["ImportError", "cannot import name 'globals_ramulatedai' from 'ramulatedai'", "NoneType"],
        ),
        ("torch.nn", "ModuleNotFoundError('no torch.nn')", ["ModuleNotFoundError", "no torch.nn", "NoneType"]),
        ("torch.nn", "KeyboardInterrupt()", ["KeyboardInterrupt", "", "NoneType"]),
    ],
)
def test_failed_import_fails_the_load_with_its_own_error(name, error, expected):
    code = textwrap.dedent(LOAD_WITH_REFUSED_IMPORT.format(name=name, error=error))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == expected


def test_wrapper_class_is_a_module_class_defined_here(clean):
    cls = clean.NRVModulePyThread
    assert cls.__bases__ == (nn.Module,)
    assert cls.__module__ == "ramulatedai.clean_ramulatedai"
    assert cls.__qualname__ == cls.__name__ == "NRVModulePyThread"
    methods = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert methods == ["__init__", "process_and_forward", "process_and_pre", "forward"]
    assert cls.__init__.__name__ == "__init__"


def _documented(clean):
    cls = clean.NRVModulePyThread
    return [
        (clean.get_pretrained_nrv_attr, ["pretrained_dendrite", "member"], True),
        (clean.get_pretrained_nrv_var, ["pretrained_dendrite", "submodule_id"], True),
        (clean.make_module, ["module"], True),
        (clean.refresh_nrv, ["net", "depth", "name_so_far", "converted_list"], True),
        (clean.refresh_net, ["pretrained_dendrite"], True),
        (cls.__init__, ["original_module"], False),
        (cls.process_and_forward, ["*args2", "**kwargs2"], False),
        (cls.process_and_pre, ["*args", "**kwargs"], False),
        (cls.forward, ["*args", "**kwargs"], True),
    ]


def _sections(doc):
    """{heading: list of body lines} of a documentation text, with the summary under ""."""
    lines = doc.splitlines()
    sections = {"": []}
    current = ""
    i = 0
    while i < len(lines):
        if i + 1 < len(lines) and lines[i].strip() and set(lines[i + 1].strip()) == {"-"}:
            assert len(lines[i + 1].strip()) == len(lines[i].strip()), f"underline of {lines[i]!r}"
            current = lines[i].strip()
            sections[current] = []
            i += 2
            continue
        sections[current].append(lines[i])
        i += 1
    return sections


def test_every_function_and_method_is_documented(clean):
    for function, parameters, has_result in _documented(clean):
        doc = function.__doc__
        assert doc, function
        summary = doc.splitlines()[0]
        assert summary.strip() and not summary.startswith(" ") and doc.splitlines()[1] == "", function
        sections = _sections(doc)
        listed = [line.split(" : ")[0] for line in sections["Parameters"] if line and not line.startswith(" ")]
        assert listed == parameters, function
        assert all(" : " in line for line in sections["Parameters"] if line and not line.startswith(" "))
        assert ("Returns" in sections) == has_result, function


@pytest.mark.parametrize(
    "name, good",
    [
        ("get_pretrained_nrv_attr", {"pretrained_dendrite": None, "member": "x"}),
        ("get_pretrained_nrv_var", {"pretrained_dendrite": None, "submodule_id": "x"}),
        ("make_module", {"module": None}),
        ("refresh_net", {"pretrained_dendrite": None}),
    ],
)
def test_functions_take_exactly_their_parameters(clean, name, good):
    function = getattr(clean, name)
    if name != "make_module":
        function(**good)
        function(*good.values())
    with pytest.raises(TypeError):
        function(*good.values(), None)
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(**{"unknown": None})


def test_refresh_nrv_needs_all_four_parameters(clean):
    with pytest.raises(TypeError):
        clean.refresh_nrv(nn.ReLU(), 0, "")
    assert clean.refresh_nrv(net=None, depth=0, name_so_far="", converted_list=[]) is None


def test_pretrained_readers(clean):
    layer = nn.Sequential(nn.ReLU(), nn.Sequential(nn.Tanh()))
    assert clean.get_pretrained_nrv_attr(None, "anything") is None
    assert clean.get_pretrained_nrv_var(None, "anything") is None
    assert clean.get_pretrained_nrv_attr(layer, "training") is True
    assert clean.get_pretrained_nrv_var(layer, "1.0") is layer[1][0]
    with pytest.raises(AttributeError):
        clean.get_pretrained_nrv_attr(layer, "missing")
    with pytest.raises(AttributeError):
        clean.get_pretrained_nrv_var(layer, "7")


def test_module_type_is_read_at_every_use(clean, monkeypatch):
    class Other(clean.NRVModulePyThread):
        pass

    monkeypatch.setattr(clean, "ModuleType", Other)
    layer = NRVLayer(nn.Linear(2, 2), [nn.Linear(2, 2)], view_shape=[1, 2])
    made = clean.make_module(layer)
    assert type(made) is Other
    # The walk leaves an instance of the rebound class alone, and wraps with it.
    assert clean.refresh_net(made) is made
    model = nn.Sequential(layer)
    assert type(clean.refresh_net(model)[0]) is Other
    # An instance of the original class is no longer taken for converted: it is walked.
    original = clean.NRVModulePyThread(NRVLayer(nn.Linear(2, 2), [], view_shape=[1, 2]))
    converted_list = []
    clean.refresh_nrv(original, 0, "", converted_list)
    assert ".layer_array" in converted_list


def test_wrapper_pickles_by_reference(clean):
    import pickle

    wrapper = clean.make_module(NRVLayer(nn.Linear(2, 2), [nn.Linear(2, 2)], view_shape=[1, 2]))
    copy = pickle.loads(pickle.dumps(wrapper))
    assert type(copy) is clean.NRVModulePyThread
    x = torch.randn(3, 2)
    assert torch.equal(copy(x), wrapper(x))
