"""The configuration object's files: what persist_config_outputs writes,
load_config_file reads back (every setting the Run settings screen can
change, the selection lists and the confirmed flag), bad files are refused
with nothing changed, and both writers create files as any new file is
created, ending in a newline."""

import copy
import json
import os
import signal
import stat
import subprocess
import sys
import threading

import pytest
import torch

from ramulatedai.globals_ramulatedai import NRVConfig


def screen_settings(cfg):
    """The names of the settings on the Run settings screen, every bucket open."""
    buckets = [row["bucket"] for row in cfg.build_run_items({})]
    rows = cfg.build_run_items({bucket: True for bucket in buckets})
    return [row["name"] for row in rows if row["type"] == "setting"]


def change(cfg, name):
    """Give a setting a new value of its kind as the screen does: a flag is
    toggled, an enum cycled, a number or a list written. False when the
    configuration object refuses the write."""
    value = cfg.get_global_setting_value(name)
    if isinstance(value, bool):
        accepted, _ = cfg.apply_setting_value(name, not value)
    elif cfg.get_enum_options(name) is not None:
        accepted, _ = cfg.cycle_enum_setting(name, value)
    elif isinstance(value, list):
        accepted, _ = cfg.apply_setting_value(name, value + [7])
    elif isinstance(value, (int, float)):
        accepted, _ = cfg.apply_setting_value(name, value + 2)
    else:
        accepted = False
    return accepted


@pytest.mark.parametrize("destination", ["run config", "config file"])
def test_every_setting_the_screen_changes_survives_a_save_and_a_load(
    cfg, GNR, fresh_nvc, monkeypatch, tmp_path, destination
):
    path = tmp_path / "saved.json"
    names = screen_settings(cfg)
    refused = [name for name in names if not change(cfg, name)]
    assert refused == ["using_safe_tensors"]
    changed = {name: cfg.get_global_setting_value(name) for name in names if name not in refused}
    fresh_nvc.set_module_ids_to_ramulate([".fc1"])
    fresh_nvc.set_module_ids_to_track([".fc2"])
    fresh_nvc.set_module_names_to_ramulate(["Conv2d"])
    fresh_nvc.set_module_names_to_track(["LayerNorm"])
    fresh_nvc.set_configuration_confirmed(True)
    if destination == "run config":
        fresh_nvc.set_run_config_path(str(path))
        fresh_nvc.persist_config_outputs()
    else:
        fresh_nvc.set_config_file(str(path))
        fresh_nvc.persist_config_outputs(overwrite_config_file=True)

    loaded = NRVConfig()
    monkeypatch.setattr(GNR, "nvc", loaded)
    assert all(cfg.get_global_setting_value(name) != value for name, value in changed.items())
    if destination == "run config":
        assert loaded.load_config_file(str(path)) is True
    else:
        loaded.set_config_file(str(path))
        assert loaded.load_config_file() is True

    for name, value in changed.items():
        restored = cfg.get_global_setting_value(name)
        assert restored == value and type(restored) is type(value), name
    assert loaded.get_module_ids_to_ramulate() == [".fc1"]
    assert loaded.get_module_ids_to_track() == [".fc2"]
    assert loaded.get_module_names_to_ramulate() == ["Conv2d"]
    assert loaded.get_module_names_to_track() == ["LayerNorm"]
    assert loaded.get_configuration_confirmed() is True


@pytest.mark.parametrize("where", ["no config file set", "no file", "no directory"])
def test_nothing_to_load_is_not_an_error(fresh_nvc, tmp_path, where):
    if where != "no config file set":
        missing = tmp_path / "cfg.json" if where == "no file" else tmp_path / "absent" / "cfg.json"
        fresh_nvc.set_config_file(str(missing))
    before = copy.deepcopy(vars(fresh_nvc))
    assert fresh_nvc.load_config_file() is False
    assert vars(fresh_nvc) == before
    assert os.listdir(tmp_path) == []


def _no_tensor_library():
    raise ImportError("No module named 'torch'")


@pytest.mark.parametrize(
    "document, name, expected",
    [
        ({"improvement_threshold": 1}, "improvement_threshold", 1.0),
        ({"nrv_forward_function": "tanh"}, "nrv_forward_function", torch.tanh),
        ({"nrv_forward_function": "tanh"}, "without torch", "tanh"),
    ],
)
def test_loaded_values_take_the_kind_of_the_setting(GNR, fresh_nvc, monkeypatch, tmp_path, document, name, expected):
    if name == "without torch":
        monkeypatch.setattr(GNR, "_tensor_library", _no_tensor_library)
        name = "nrv_forward_function"
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps(document))
    assert fresh_nvc.load_config_file(str(path)) is True
    value = getattr(fresh_nvc, "get_" + name)()
    assert value == expected and type(value) is type(expected)


def _directory(path):
    path.mkdir()


BAD_FILES = {
    "a directory": (_directory, IsADirectoryError, "Is a directory"),
    "undecodable": (b'{"max_dendrites": "\xff\xfe"}', ValueError, "cannot be read as text"),
    "not JSON": ('{"max_dendrites": 9,', ValueError, "does not hold valid JSON"),
    "an array": ("[1, 2]", ValueError, "does not hold a JSON object"),
    "a number": ("7", ValueError, "does not hold a JSON object"),
    "bool for a whole number": (
        {"max_dendrites": True},
        ValueError,
        '"max_dendrites" must be a whole number, not true',
    ),
    "text for a whole number": ({"max_dendrites": "9"}, ValueError, '"max_dendrites" must be a whole number, not "9"'),
    "fraction for a whole number": (
        {"checkpoint_every_epochs": 2.5},
        ValueError,
        '"checkpoint_every_epochs" must be a whole number, not 2.5',
    ),
    "null for the switch mode": ({"switch_mode": None}, ValueError, '"switch_mode" must be a whole number, not null'),
    "number for a flag": ({"learn_dendrites_live": 1}, ValueError, '"learn_dendrites_live" must be true or false'),
    "text for a number": ({"improvement_threshold": "small"}, ValueError, '"improvement_threshold" must be a number'),
    "text in the dimensions": (
        {"input_dimensions": [-1, "0"]},
        ValueError,
        '"input_dimensions" must be a list of whole numbers, not [-1, "0"]',
    ),
    "names as one text": (
        {"module_names_to_ramulate": "Linear"},
        ValueError,
        '"module_names_to_ramulate" must be a list of strings',
    ),
    "a number among the ids": ({"module_ids_to_track": [".fc", 3]}, ValueError, '"module_ids_to_track" must be a list'),
    "text for the confirmed flag": (
        {"configuration_confirmed": "yes"},
        ValueError,
        '"configuration_confirmed" must be true or false',
    ),
    "number for the forward function": ({"nrv_forward_function": 1}, ValueError, "must be a string, not 1"),
    "unknown forward function": (
        {"nrv_forward_function": "no_such_function"},
        ValueError,
        '"nrv_forward_function" must be one of relu, tanh, sigmoid, not "no_such_function"',
    ),
    # Functions of the tensor library that no screen offers: each would be
    # called on every dendrite output.
    **{
        f"the library's {name}": (
            {"nrv_forward_function": name},
            ValueError,
            f'"nrv_forward_function" must be one of relu, tanh, sigmoid, not "{name}"',
        )
        for name in ("exp", "zeros_like", "manual_seed", "set_num_threads", "Tensor", "__class__")
    },
    "a switch mode that is none of the four": (
        {"switch_mode": 42},
        ValueError,
        '"switch_mode" must be one of DOING_SWITCH_EVERY_TIME (0), DOING_HISTORY (1), DOING_FIXED_SWITCH (2), '
        "DOING_NO_SWITCH (3), not 42",
    ),
    "NaN": ('{"improvement_threshold": NaN}', ValueError, "does not hold valid JSON (NaN is not a number JSON allows)"),
    "Infinity": ('{"max_dendrites": 3, "x": Infinity}', ValueError, "Infinity is not a number JSON allows"),
    "-Infinity": ('{"improvement_threshold": -Infinity}', ValueError, "-Infinity is not a number JSON allows"),
    "a literal too large for a float": ('{"improvement_threshold": 1e400}', ValueError, "1e400 is too large"),
    "a whole number too large for a float": (
        '{"improvement_threshold": 1' + "0" * 400 + "}",
        ValueError,
        '"improvement_threshold" must be a number no larger than about 1.8e308, not 1000',
    ),
    "nested too deeply to parse": ("[" * 100_000 + "]" * 100_000, ValueError, "is nested too deeply to be read"),
    "good values before a bad one": (
        {"max_dendrites": 9, "configuration_confirmed": True, "verbose": "yes"},
        ValueError,
        '"verbose" must be true or false, not "yes"',
    ),
}


@pytest.mark.parametrize("case", list(BAD_FILES))
def test_a_bad_config_file_is_refused_naming_it_and_nothing_changes(fresh_nvc, tmp_path, case):
    content, error, fragment = BAD_FILES[case]
    path = tmp_path / "cfg.json"
    if callable(content):
        content(path)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    before_file = None if path.is_dir() else path.read_bytes()
    fresh_nvc.set_config_file(str(path))
    before = copy.deepcopy(vars(fresh_nvc))

    with pytest.raises(error) as caught:
        fresh_nvc.load_config_file()

    message = str(caught.value)
    assert str(path) in message and fragment in message, message
    assert vars(fresh_nvc) == before
    if before_file is None:
        assert path.is_dir() and os.listdir(path) == []
    else:
        assert path.read_bytes() == before_file
    assert os.listdir(tmp_path) == ["cfg.json"]


@pytest.mark.parametrize("kind", ["named pipe", "character device"])
def test_a_config_file_that_is_no_regular_file_is_refused_unopened(fresh_nvc, tmp_path, special_node, hang_guard, kind):
    path = special_node(tmp_path / "cfg.json", kind)
    fresh_nvc.set_config_file(str(path))
    before = copy.deepcopy(vars(fresh_nvc))

    with pytest.raises(OSError) as caught:
        fresh_nvc.load_config_file()

    assert str(caught.value) == f"{str(path)!r} is a {kind}, not a regular file; nothing was loaded"
    assert vars(fresh_nvc) == before
    assert os.listdir(tmp_path) == ["cfg.json"]


def test_unknown_keys_are_ignored_by_a_load_and_kept_by_a_later_save(cfg, fresh_nvc, tmp_path):
    path = tmp_path / "cfg.json"
    saved_settings = {".fc1": {"max_dendrites": 3}}
    path.write_text(json.dumps({"module_settings": saved_settings, "my_note": ["keep", 1], "max_dendrites": 9}))
    fresh_nvc.set_config_file(str(path))
    assert fresh_nvc.load_config_file() is True
    assert fresh_nvc.get_max_dendrites() == 9
    assert set(vars(fresh_nvc)) == set(vars(NRVConfig()))

    fresh_nvc.set_max_dendrites(4)
    fresh_nvc.persist_config_outputs(overwrite_config_file=True)
    written = json.loads(path.read_text())
    assert written["module_settings"] == saved_settings and written["my_note"] == ["keep", 1]
    assert written["max_dendrites"] == 4
    assert cfg.load_existing_module_settings() == saved_settings


# What the setters take and the writer writes, the loader reads ----------------

F = torch.nn.functional
FORWARD_CHOICES = "one of relu, tanh, sigmoid (the tensor library's function or its name)"
SWITCH_CHOICES = (
    "one of DOING_SWITCH_EVERY_TIME (0), DOING_HISTORY (1), DOING_FIXED_SWITCH (2), DOING_NO_SWITCH (3)"
)


@pytest.mark.parametrize(
    "name, value, loaded, shown",
    [
        ("nrv_forward_function", torch.relu, torch.relu, None),
        ("nrv_forward_function", torch.sigmoid, torch.sigmoid, None),
        # The name, as the configuration module writes it without torch.
        ("nrv_forward_function", "tanh", torch.tanh, None),
        ("nrv_forward_function", None, torch.sigmoid, None),
        ("nrv_forward_function", F.gelu, None, "torch._C._nn.gelu"),
        ("nrv_forward_function", lambda x: x, None, ".<lambda>"),
        # Another function of a name on offer.
        ("nrv_forward_function", F.relu, None, "torch.nn.functional.relu"),
        ("nrv_forward_function", "gelu", None, "'gelu'"),
        ("nrv_forward_function", torch.exp, None, "torch.exp"),
        ("switch_mode", NRVConfig.DOING_NO_SWITCH, NRVConfig.DOING_NO_SWITCH, None),
        ("switch_mode", NRVConfig.DOING_SWITCH_EVERY_TIME, NRVConfig.DOING_SWITCH_EVERY_TIME, None),
        ("switch_mode", 42, None, "42"),
        ("switch_mode", True, None, "True"),
        ("switch_mode", 1.0, None, "1.0"),
        ("switch_mode", "1", None, "'1'"),
    ],
)
def test_the_setters_take_only_what_a_file_can_hold(fresh_nvc, tmp_path, name, value, loaded, shown):
    setter = getattr(fresh_nvc, "set_" + name)
    if shown is not None:
        before = copy.deepcopy(vars(fresh_nvc))
        with pytest.raises(ValueError) as caught:
            setter(value)
        choices = FORWARD_CHOICES if name == "nrv_forward_function" else SWITCH_CHOICES
        message = str(caught.value)
        assert message.startswith(f'"{name}" must be {choices}, not ') and message.endswith(shown), message
        assert vars(fresh_nvc) == before
        return
    setter(value)
    path = tmp_path / "run.json"
    fresh_nvc.set_run_config_path(str(path))
    fresh_nvc.persist_config_outputs()
    again = NRVConfig()
    assert again.load_config_file(str(path)) is True
    assert getattr(again, "get_" + name)() is loaded


@pytest.mark.parametrize("library", ["torch", "without torch"])
def test_a_forward_function_set_by_name_is_kept_as_a_load_gives_it(GNR, fresh_nvc, monkeypatch, tmp_path, library):
    if library == "without torch":
        monkeypatch.setattr(GNR, "_tensor_library", _no_tensor_library)
    path = tmp_path / "cfg.json"
    for name in ("relu", "tanh", "sigmoid"):
        path.write_text(json.dumps({"nrv_forward_function": name}))
        loaded = NRVConfig()
        assert loaded.load_config_file(str(path)) is True
        fresh_nvc.set_nrv_forward_function(name)
        kept = fresh_nvc.get_nrv_forward_function()
        if library == "torch":
            assert kept is getattr(torch, name) and loaded.get_nrv_forward_function() is kept
        else:
            assert kept == name and type(kept) is str and loaded.get_nrv_forward_function() == kept


def _set(attribute, value):
    return lambda nvc: setattr(nvc, attribute, value)


# A value that reaches the object without a setter that checks it, and what
# the writer says of it; or, for a value that the writer takes, the value
# that a load of the file gives back.
REACHED_OTHERWISE = {
    "a function outside the choices": (
        _set("_nrv_forward_function", F.gelu),
        '"nrv_forward_function" must be one of relu, tanh, sigmoid, not torch._C._nn.gelu',
    ),
    "another function of a name on offer": (
        _set("_nrv_forward_function", F.tanh),
        '"nrv_forward_function" must be one of relu, tanh, sigmoid, not torch.nn.functional.tanh',
    ),
    "a name outside the choices": (
        _set("_nrv_forward_function", "<lambda>"),
        '"nrv_forward_function" must be one of relu, tanh, sigmoid, not "<lambda>"',
    ),
    "a switch mode that is none of the four": (
        _set("_switch_mode", 7),
        f'"switch_mode" must be {SWITCH_CHOICES}, not 7',
    ),
    "true for the switch mode": (_set("_switch_mode", True), '"switch_mode" must be a whole number, not true'),
    "a whole number for a flag": (
        lambda nvc: nvc.set_learn_dendrites_live(1),
        '"learn_dendrites_live" must be true or false, not 1',
    ),
    "a fraction for a plain whole number": (
        _set("checkpoint_every_epochs", 2.5),
        '"checkpoint_every_epochs" must be a whole number, not 2.5',
    ),
    "text among the selection": (
        lambda nvc: nvc.set_module_ids_to_track([".fc", 3]),
        '"module_ids_to_track" must be a list of strings, not [".fc", 3]',
    ),
    "a tuple for the dimensions": (
        lambda nvc: nvc.set_input_dimensions((-1, 0, -1)),
        lambda loaded: loaded.get_input_dimensions() == [-1, 0, -1],
    ),
    "a name of the choices": (
        lambda nvc: nvc.set_nrv_forward_function("relu"),
        lambda loaded: loaded.get_nrv_forward_function() is torch.relu,
    ),
}


@pytest.mark.parametrize("case", list(REACHED_OTHERWISE))
def test_the_writer_refuses_what_the_loader_would_refuse_and_writes_nothing(fresh_nvc, tmp_path, case):
    give, said = REACHED_OTHERWISE[case]
    run, config = tmp_path / "run.json", tmp_path / "config.json"
    run.write_text('{"keep": 1}')
    fresh_nvc.set_run_config_path(str(run))
    fresh_nvc.set_config_file(str(config))
    give(fresh_nvc)

    if isinstance(said, str):
        with pytest.raises(ValueError) as caught:
            fresh_nvc.persist_config_outputs(overwrite_config_file=True)
        assert str(caught.value) == f"{str(run)!r}: {said}; nothing was written"
        assert run.read_text() == '{"keep": 1}' and os.listdir(tmp_path) == ["run.json"]
        return
    fresh_nvc.persist_config_outputs(overwrite_config_file=True)
    assert json.loads(run.read_text())["keep"] == 1
    for path in (run, config):
        loaded = NRVConfig()
        assert loaded.load_config_file(str(path)) is True
        assert said(loaded), path.read_text()


# How deep a file may nest ------------------------------------------------------

LIMIT = 500


def nested(levels):
    """An array nested `levels` deep."""
    return "[" * levels + "]" * levels


# (document text, whether it is refused); every document holds saved
# per-module settings first.
DEPTHS = {
    "as deep as allowed": ('"x": ' + nested(LIMIT - 1), False),
    "one level deeper": ('"x": ' + nested(LIMIT), True),
    "after a string of closing brackets": ('"s": "' + "]" * 600 + '", "x": ' + nested(LIMIT), True),
    "after an escaped quotation mark": ('"s": "\\"' + "]" * 600 + '", "x": ' + nested(LIMIT), True),
    "after an escaped backslash": ('"s": "a\\\\", "x": ' + nested(LIMIT), True),
    "brackets in strings only": ('"s": "' + "[" * 600 + '", "t": "\\"' + "{" * 600 + '"', False),
}


def _document(body):
    return '{"module_settings": {".fc": {"a": 1}}, ' + body + "}"


def _load(cfg, nvc, path, request):
    return nvc.load_config_file(str(path))


def _persist(cfg, nvc, path, request):
    nvc.set_run_config_path(str(path))
    nvc.persist_config_outputs()
    return json.loads(path.read_text())["max_dendrites"]


def _merge(cfg, nvc, path, request):
    nvc.set_run_config_path(str(path))
    cfg.persist_module_settings_updates({".fc": {"b": 2}})
    return json.loads(path.read_text())["module_settings"]


def _saved_settings(cfg, nvc, path, request):
    nvc.set_run_config_path(str(path))
    return cfg.load_existing_module_settings()


def _prompt(cfg, nvc, path, request):
    """Save as default, naming the file at the prompt; a refused name is
    followed by a fresh one."""
    keys, lines = request.getfixturevalue("keys"), request.getfixturevalue("lines")
    nvc.set_module_names_to_ramulate(["Linear"])
    keys.feed("s", "j", "\r")
    lines.feed(str(path), str(path.parent / "fresh.json"))
    cfg.set_ramulation_targets(torch.nn.Sequential(torch.nn.Linear(2, 2)))
    return nvc.get_config_file(), request.getfixturevalue("terminal").output()


READERS = {
    # reader: (what it gives for a file it reads, the error of a refused one)
    "the loader": (_load, lambda path: True, "is nested too deeply to be read"),
    "the writer of the configuration": (_persist, lambda path: 5, "is nested too deeply to be read"),
    "the writer of module settings": (
        _merge,
        lambda path: {".fc": {"a": 1, "b": 2}},
        "is nested too deeply to be read (arrays and objects more than 500 levels deep)",
    ),
    "the loader of module settings": (
        _saved_settings,
        lambda path: {".fc": {"a": 1}},
        "is nested too deeply to be read (arrays and objects more than 500 levels deep); nothing was loaded",
    ),
    "the file-name prompt": (_prompt, None, None),
}


@pytest.mark.parametrize("depth", list(DEPTHS))
@pytest.mark.parametrize("reader", list(READERS))
def test_a_file_nested_too_deeply_is_refused_by_every_reader(cfg, fresh_nvc, tmp_path, request, reader, depth):
    body, refused = DEPTHS[depth]
    read, gives, error = READERS[reader]
    path = tmp_path / "deep.json"
    path.write_text(_document(body))
    before = path.read_bytes()

    if reader == "the file-name prompt":
        chosen, out = read(cfg, fresh_nvc, path, request)
        refusal = (
            f"Cannot save the configuration to {str(path)!r}: it is nested too deeply to be read "
            "(arrays and objects more than 500 levels deep)."
        )
        assert (refusal in out) is refused
        assert chosen == str(path.parent / "fresh.json" if refused else path)
    elif refused:
        with pytest.raises(ValueError) as caught:
            read(cfg, fresh_nvc, path, request)
        assert str(path) in str(caught.value) and error in str(caught.value), str(caught.value)
    else:
        assert read(cfg, fresh_nvc, path, request) == gives(path)
    if refused:
        assert path.read_bytes() == before
        others = ["fresh.json"] if reader == "the file-name prompt" else []
        assert sorted(os.listdir(tmp_path)) == ["deep.json", *others]


# A name given twice in one object: the host's json keeps the last value, and
# a save would write that one alone. (document text, the name given twice)
TWICE = {
    "at the top": ('{"max_dendrites": 3, "module_settings": {}, "max_dendrites": 4}', "max_dendrites"),
    "in module_settings": (
        '{"module_settings": {".0": {"max_dendrites": 3}, ".0": {"verbose": true}}, "hand": 1}',
        ".0",
    ),
    "in a scope": ('{"module_settings": {"Linear": {"verbose": true, "verbose": false}}}', "verbose"),
    "in a list's object": ('{"notes": [{"k\\n": 1, "k\\n": 2}], "module_settings": {}}', "k\n"),
}


@pytest.mark.parametrize("place", list(TWICE))
@pytest.mark.parametrize("reader", list(READERS))
def test_a_name_given_twice_is_refused_by_every_reader_and_the_file_kept(
    cfg, fresh_nvc, tmp_path, request, reader, place
):
    text, name = TWICE[place]
    read, _, _ = READERS[reader]
    path = tmp_path / "twice.json"
    path.write_text(text)
    before = path.read_bytes()
    said = f"{str(path)!r} gives the name {json.dumps(name)} twice in one object"

    if reader == "the file-name prompt":
        chosen, out = read(cfg, fresh_nvc, path, request)
        twice = f"it gives the name {json.dumps(name)} twice in one object"
        assert f"Cannot save the configuration to {str(path)!r}: {twice}" in out, out
        assert chosen == str(path.parent / "fresh.json")
    else:
        with pytest.raises(ValueError) as caught:
            read(cfg, fresh_nvc, path, request)
        message = str(caught.value)
        assert message.startswith(said) and "\n" not in message, message
    assert path.read_bytes() == before
    others = ["fresh.json"] if reader == "the file-name prompt" else []
    assert sorted(os.listdir(tmp_path)) == sorted(["twice.json", *others])


# In a child interpreter whose recursion limit a training host has raised: a
# parser that recursed into such a file would overflow the stack.
DEEP_CHILD = """
import sys
sys.setrecursionlimit(10**6)
path = sys.argv[2]
with open(path, "w") as out:
    out.write('{"module_settings": {}, "x": ' + "[" * 200_000 + "]" * 200_000 + "}")
from ramulatedai import globals_ramulatedai as GNR
import ramulatedai.configure_ramulatedai as cfg
GNR.nvc.set_run_config_path(path)
try:
    if sys.argv[1] == "load":
        GNR.nvc.load_config_file(path)
    elif sys.argv[1] == "persist":
        GNR.nvc.persist_config_outputs()
    elif sys.argv[1] == "merge":
        cfg.persist_module_settings_updates({".fc": {"a": 1}})
    else:
        print("loaded", cfg.load_existing_module_settings())
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize(
    "reader, said",
    [
        ("load", "is nested too deeply to be read (arrays and objects more than 500 levels deep); nothing was loaded"),
        ("persist", "is nested too deeply to be read (arrays and objects more than 500 levels deep); it was left"),
        ("merge", "is nested too deeply to be read (arrays and objects more than 500 levels deep); it was left unchanged"),
        ("saved settings", "is nested too deeply to be read (arrays and objects more than 500 levels deep); nothing"),
    ],
)
def test_a_deep_file_does_not_crash_a_host_that_raised_the_recursion_limit(tmp_path, reader, said):
    path = tmp_path / "deep.json"
    done = subprocess.run(
        [sys.executable, "-c", DEEP_CHILD, reader, str(path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert said in done.stdout, done.stdout


# Writing ---------------------------------------------------------------------
#
# Both writers (the configuration object's outputs and the per-module
# settings) write through the one file layer; these cases go through the
# first.


def save(nvc):
    nvc.persist_config_outputs()


@pytest.fixture(params=[0o022, 0o077], ids=["umask 022", "umask 077"])
def umask(request, tmp_path):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


@pytest.mark.parametrize("replaced_mode", [None, 0o664], ids=["new file", "replaced file"])
def test_written_files_get_the_usual_permissions_and_end_in_a_newline(fresh_nvc, tmp_path, umask, replaced_mode):
    path = tmp_path / "run.json"
    if replaced_mode is not None:
        path.write_text('{"keep": 1}')
        path.chmod(replaced_mode)
    fresh_nvc.set_run_config_path(str(path))

    save(fresh_nvc)

    expected = 0o666 & ~umask if replaced_mode is None else replaced_mode
    assert stat.S_IMODE(path.stat().st_mode) == expected
    text = path.read_text()
    assert text.endswith("}\n") and not text.endswith("\n\n")
    document = json.loads(text)
    assert replaced_mode is None or document["keep"] == 1
    assert os.listdir(tmp_path) == ["run.json"]


def test_a_private_file_stays_private_while_it_is_replaced(fresh_nvc, tmp_path, layer_os, umask):
    path = tmp_path / "run.json"
    path.write_text('{"token": "secret"}')
    path.chmod(0o600)
    fresh_nvc.set_run_config_path(str(path))
    modes = []

    def fsync(real, fd):
        status = os.fstat(fd)
        if stat.S_ISREG(status.st_mode):  # the folder is flushed too
            modes.append(stat.S_IMODE(status.st_mode))
        real(fd)

    layer_os(fsync=fsync)
    save(fresh_nvc)
    assert modes == [0o600]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert json.loads(path.read_text())["token"] == "secret"


@pytest.mark.parametrize("exists", [False, True], ids=["new file", "replaced file"])
def test_a_name_of_the_longest_length_saves_and_leaves_nothing_beside(fresh_nvc, tmp_path, exists):
    path = tmp_path / ("r" * 240 + ".json")
    assert len(path.name.encode()) == 245
    if exists:
        path.write_text('{"keep": 1}')
    fresh_nvc.set_run_config_path(str(path))
    save(fresh_nvc)
    assert os.listdir(tmp_path) == [path.name]
    assert json.loads(path.read_text()).get("keep") == (1 if exists else None)


@pytest.mark.parametrize(
    "writer, set_value",
    [
        ("configuration outputs", lambda cfg, nvc: nvc.set_improvement_threshold(float("nan"))),
        ("configuration outputs", lambda cfg, nvc: nvc.set_candidate_weight_init_multiplier(float("inf"))),
        ("module settings", None),
    ],
)
def test_the_writers_refuse_a_number_that_is_not_finite(cfg, fresh_nvc, tmp_path, writer, set_value):
    path = tmp_path / "run.json"
    path.write_text('{"keep": 1}')
    before = path.read_bytes()
    fresh_nvc.set_run_config_path(str(path))
    with pytest.raises(ValueError, match="Out of range float") as caught:
        if set_value is None:
            cfg.persist_module_settings_updates({".fc": {"candidate_weight_init_multiplier": float("-inf")}})
        else:
            set_value(cfg, fresh_nvc)
            fresh_nvc.persist_config_outputs()
    message = str(caught.value)
    assert message.startswith(f"{str(path)!r} cannot hold the configuration (") and message.endswith(
        "; it was left unchanged"
    ), message
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["run.json"]


# Owner and group of a replaced file --------------------------------------------

# (user that saves, the replaced file's owner and group, its mode, the
# owner and group after the save). "nobody in users" runs with the group
# users (100) among its groups; 65534 is nobody and nogroup.
OWNERS = {
    "root keeps another user's file theirs": ("root", (65534, 65534), 0o640, (65534, 65534)),
    "root keeps a group that is not its own": ("root", (0, 100), 0o660, (0, 100)),
    "a user keeps a group of its own": ("nobody in users", (0, 100), 0o664, (65534, 100)),
    "a user cannot give a file away": ("nobody", (0, 100), 0o666, (65534, 65534)),
}


@pytest.mark.parametrize("case", list(OWNERS))
def test_a_replaced_file_keeps_its_owner_and_group_where_the_user_may_give_them(
    fresh_nvc, open_dir, unprivileged, case
):
    user, (uid, gid), mode, after = OWNERS[case]
    if os.geteuid() != 0:
        pytest.skip("giving a file to other users needs root to set the case up")
    open_dir.chmod(0o777)
    path = open_dir / "run.json"
    path.write_text('{"keep": 1}')
    os.chown(path, uid, gid)
    path.chmod(mode)
    fresh_nvc.set_run_config_path(str(path))

    def saved():
        save(fresh_nvc)
        status = path.stat()
        return [status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)]

    if user == "root":
        outcome = ["ok", saved()]
    else:
        outcome = unprivileged(saved, groups=[100] if user == "nobody in users" else [])
    assert outcome == ["ok", [*after, mode]], outcome
    assert json.loads(path.read_text())["keep"] == 1 and os.listdir(open_dir) == ["run.json"]
    if user == "root" and uid == 65534:
        # Its owner can still read its configuration.
        assert unprivileged(lambda: json.loads(path.read_text())["keep"]) == ["ok", 1]


def test_a_link_to_a_file_is_written_through_and_a_link_to_a_pipe_is_refused(
    fresh_nvc, tmp_path, special_node, hang_guard
):
    real = tmp_path / "real.json"
    real.write_text('{"keep": 1}')
    link = tmp_path / "link.json"
    link.symlink_to(real)
    fresh_nvc.set_run_config_path(str(link))
    save(fresh_nvc)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert json.loads(real.read_text())["keep"] == 1

    pipe = special_node(tmp_path / "pipe", "named pipe")
    link.unlink()
    link.symlink_to(pipe)
    with pytest.raises(OSError) as caught:
        save(fresh_nvc)
    assert str(caught.value) == f"{str(link)!r} is a named pipe, not a regular file; it was left unchanged"
    assert link.is_symlink() and stat.S_ISFIFO(pipe.stat().st_mode)
    assert sorted(os.listdir(tmp_path)) == ["link.json", "pipe", "real.json"]


def test_a_link_into_a_folder_that_does_not_exist_yet_is_saved_where_it_leads(fresh_nvc, tmp_path):
    real = tmp_path / "sub" / "dir" / "real.json"
    link = tmp_path / "link.json"
    link.symlink_to(real)
    fresh_nvc.set_run_config_path(str(link))
    save(fresh_nvc)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert "configuration_confirmed" in json.loads(real.read_text())
    assert os.listdir(real.parent) == ["real.json"]


class SignalInTheWrite:
    """The file layer's `os`, sending SIGINT to this thread right after the
    call `name` of a write (counted from the making of the new file), as a
    Ctrl-C at that system call would."""

    def __init__(self, name):
        self.name = name
        self.writing = False
        self.sent = False

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in (self.name, "open"):
            return real

        def call(*args):
            result = real(*args)
            self.writing = self.writing or (name == "open" and bool(args[1] & os.O_CREAT))
            if self.writing and name == self.name and not self.sent:
                self.sent = True
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            return result

        return call


@pytest.mark.parametrize("call", ["open", "write", "fchmod", "fsync", "close", "replace"])
def test_a_signal_in_a_write_acts_once_the_file_is_written_whole(
    fresh_nvc, tmp_path, file_layer, monkeypatch, host_handlers, call
):
    path = tmp_path / "run.json"
    path.write_text('{"keep": 1}')
    fresh_nvc.set_run_config_path(str(path))
    fresh_nvc.set_max_dendrites(8)
    standing = SignalInTheWrite(call)
    monkeypatch.setattr(file_layer, "os", standing)
    with pytest.raises(KeyboardInterrupt):
        save(fresh_nvc)
    assert standing.sent
    assert os.listdir(tmp_path) == ["run.json"]
    document = json.loads(path.read_text())
    assert document["keep"] == 1 and document["max_dendrites"] == 8
