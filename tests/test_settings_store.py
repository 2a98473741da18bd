"""Saved per-module settings: loading both configuration files, merging this
run's edits into them on save, and the save target shown to the user."""

import errno
import json
import os
import types

import pytest


@pytest.fixture
def files(tmp_path, fresh_nvc, monkeypatch):
    """A config file and a run config in a working directory of their own,
    not yet on disk; the configuration object names both."""
    monkeypatch.chdir(tmp_path)
    config, run = tmp_path / "config.json", tmp_path / "run.json"
    fresh_nvc.set_config_file(str(config))
    fresh_nvc.set_run_config_path(str(run))
    return config, run


def write(path, document):
    path.write_text(document if isinstance(document, str) else json.dumps(document))


def read(path):
    return json.loads(path.read_text())


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


# Loading --------------------------------------------------------------------


def test_run_config_replaces_whole_scopes(cfg, files):
    config, run = files
    write(config, {"module_settings": {".fc": {"a": 1}, "Linear": {"k": [1]}}, "other": 1})
    write(run, {"module_settings": {".fc": {"b": 2}, "Conv2d": {"c": 3}}})
    loaded = cfg.load_existing_module_settings()
    assert loaded == {".fc": {"b": 2}, "Linear": {"k": [1]}, "Conv2d": {"c": 3}}
    assert list(loaded) == [".fc", "Linear", "Conv2d"]


# A file's "module_settings" that no run could have saved, and where a
# refusal says it stands: each is refused whole, by the load at the start
# and by the merge of a save, and the file stays as it is.
WRONG_SHAPES = {
    "a list": (
        [1, 2, 3],
        '"module_settings" must be an object of scopes (module ids and type names, each with its settings), '
        "not [1, 2, 3]",
    ),
    "a string": ("s", '"module_settings" must be an object of scopes'),
    "null": (None, '"module_settings" must be an object of scopes (module ids and type names, each with its '
             "settings), not null"),
    "a scope that is a number": (
        {".fc": {"max_dendrites": 1}, ".patch_embed": 5},
        '"module_settings"[".patch_embed"] must be an object of settings, not 5',
    ),
    "a scope that is a list": ({".x": [1]}, '"module_settings"[".x"] must be an object of settings, not [1]'),
    "a whole number that is a word": (
        {".patch_embed": {"max_dendrites": "nine"}},
        '"module_settings"[".patch_embed"]["max_dendrites"] must be a whole number, not "nine"',
    ),
    "a whole number that is true": (
        {"Linear": {"max_dendrites": True}},
        '["max_dendrites"] must be a whole number, not true',
    ),
    "a number that is a string": (
        {".fc": {"candidate_weight_init_multiplier": "0.1"}},
        '["candidate_weight_init_multiplier"] must be a number, not "0.1"',
    ),
    "a flag that is a number": (
        {".fc": {"learn_dendrites_live": 1}},
        '["learn_dendrites_live"] must be true or false, not 1',
    ),
    "a list of numbers holding a word": (
        {".fc": {"input_dimensions": [-1, "x"]}},
        '["input_dimensions"] must be a list of whole numbers, not [-1, "x"]',
    ),
    "a list that is a number": ({".fc": {"input_dimensions": 3}}, '["input_dimensions"] must be a list, not 3'),
    "a forward function of no choice": (
        {".fc": {"nrv_forward_function": "gelu"}},
        '["nrv_forward_function"] must be one of relu, tanh, sigmoid, not "gelu"',
    ),
    "a line feed in a scope": ({"a\nb": 1}, '"module_settings"["a\\nb"] must be an object of settings, not 1'),
}


@pytest.mark.parametrize("case", list(WRONG_SHAPES))
@pytest.mark.parametrize("which", ["config file", "run config"])
def test_module_settings_of_a_wrong_shape_are_refused_and_the_file_kept(cfg, files, which, case):
    saved, where = WRONG_SHAPES[case]
    config, run = files
    bad, good = (config, run) if which == "config file" else (run, config)
    write(bad, {"keep": 1, "module_settings": saved})
    write(good, {"module_settings": {".fc": {"max_dendrites": 3}}})
    before = bad.read_bytes()
    with pytest.raises(ValueError) as caught:
        cfg.load_existing_module_settings()
    message = str(caught.value)
    assert message.startswith(f"{str(bad)!r}: ") and where in message, message
    assert message.endswith("; nothing was loaded") and "\n" not in message
    with pytest.raises(ValueError) as caught:
        cfg.persist_module_settings_updates({".fc": {"max_dendrites": 57}}, overwrite_config_file=True)
    assert where in str(caught.value) and str(caught.value).endswith("; it was left unchanged")
    assert bad.read_bytes() == before


@pytest.mark.parametrize(
    "saved",
    [
        {".fc": {"max_dendrites": 3, "candidate_weight_init_multiplier": 1, "learn_dendrites_live": False}},
        {"Linear": {"input_dimensions": [], "nrv_forward_function": "tanh"}},
        {".fc": {"a setting the toolkit keeps": {"any": ["value"]}}},
        {},
    ],
    ids=["numbers and flags", "lists and choices", "not a per-module setting", "none"],
)
def test_module_settings_that_a_run_can_save_load(cfg, files, saved):
    config, _ = files
    write(config, {"module_settings": saved})
    assert cfg.load_existing_module_settings() == saved


@pytest.mark.parametrize(
    "broken, said",
    [
        ("{not json", "does not hold valid JSON ("),
        ("[1, 2]", "does not hold a JSON object"),
        ("7", "does not hold a JSON object"),
    ],
)
def test_a_source_that_cannot_be_read_is_refused(cfg, files, broken, said):
    config, run = files
    write(config, {"module_settings": {".fc": {"a": 1}}})
    write(run, broken)
    with pytest.raises(ValueError) as caught:
        cfg.load_existing_module_settings()
    message = str(caught.value)
    assert message.startswith(f"{str(run)!r} {said}") and message.endswith("; nothing was loaded"), message
    assert run.read_text() == broken


def test_an_empty_source_holds_no_settings(cfg, files):
    config, run = files
    write(config, {"module_settings": {".fc": {"a": 1}}})
    write(run, "  \n")
    assert cfg.load_existing_module_settings() == {".fc": {"a": 1}}


@pytest.mark.parametrize("kind", ["named pipe", "character device"])
def test_a_source_that_is_no_file_is_refused_and_not_opened(cfg, files, special_node, hang_guard, layer_os, kind):
    config, run = files
    special_node(config, kind)
    write(run, {"module_settings": {".fc": {"a": 1}}})
    opened = []

    def opener(real, path, *rest):
        opened.append(str(path))
        return real(path, *rest)

    layer_os(open=opener)
    with pytest.raises(OSError) as caught:
        cfg.load_existing_module_settings()
    assert str(caught.value) == f"{str(config)!r} is a {kind}, not a regular file; nothing was loaded"
    assert opened == []


def test_loading_without_files(cfg, files, fresh_nvc):
    assert cfg.load_existing_module_settings() == {}
    fresh_nvc.set_config_file("")
    fresh_nvc.set_run_config_path(None)
    assert cfg.load_existing_module_settings() == {}


def test_loaded_scopes_are_copies(cfg, files):
    config, _ = files
    write(config, {"module_settings": {".fc": {"a": 1}}})
    loaded = cfg.load_existing_module_settings()
    loaded[".fc"]["a"] = 2
    assert cfg.load_existing_module_settings() == {".fc": {"a": 1}}


# Saving ---------------------------------------------------------------------


def test_no_edits_touch_nothing(cfg, files, fresh_nvc):
    def untouchable():
        raise AssertionError("asked the configuration object")

    fresh_nvc.get_run_config_path = untouchable
    fresh_nvc.get_config_file = untouchable
    assert cfg.persist_module_settings_updates({}, overwrite_config_file=True) is None
    assert not files[0].exists() and not files[1].exists()


def test_just_this_run_writes_only_the_run_config(cfg, files, fresh_nvc):
    config, run = files
    cfg.persist_module_settings_updates({".fc": {"x": 1}})
    assert read(run) == {"module_settings": {".fc": {"x": 1}}}
    assert not config.exists()
    fresh_nvc.set_run_config_path("")
    run.unlink()
    cfg.persist_module_settings_updates({".fc": {"x": 1}}, False)
    assert not run.exists() and not config.exists()


def test_save_as_default_writes_both_or_the_config_file_alone(cfg, files, fresh_nvc):
    config, run = files
    cfg.persist_module_settings_updates({".fc": {"x": 1}}, overwrite_config_file=True)
    assert read(run) == read(config) == {"module_settings": {".fc": {"x": 1}}}
    run.unlink()
    config.unlink()
    fresh_nvc.set_run_config_path("")
    cfg.persist_module_settings_updates({".fc": {"x": 2}}, overwrite_config_file=True)
    assert read(config) == {"module_settings": {".fc": {"x": 2}}}
    assert not run.exists()


@pytest.mark.parametrize("run_text, writes", [("{config}", 1), ("config.json", 1)], ids=["same-text", "two-texts"])
def test_one_file_as_both_destinations(cfg, files, fresh_nvc, layer_os, run_text, writes):
    config, _ = files
    fresh_nvc.set_run_config_path(run_text.format(config=config))
    write(config, {"module_settings": {".fc": {"a": 1}}})
    created = []

    def opener(real, path, flags, *rest):
        if flags & os.O_CREAT:
            created.append(path)
        return real(path, flags, *rest)

    layer_os(open=opener)
    cfg.persist_module_settings_updates({".fc": {"b": 2}}, overwrite_config_file=True)
    assert read(config) == {"module_settings": {".fc": {"a": 1, "b": 2}}}
    assert len(created) == writes


def test_directories_are_created(cfg, files, fresh_nvc, tmp_path):
    fresh_nvc.set_run_config_path(os.path.join("a", "b", "c.json"))
    cfg.persist_module_settings_updates({".fc": {"x": 1}})
    assert read(tmp_path / "a" / "b" / "c.json") == {"module_settings": {".fc": {"x": 1}}}
    fresh_nvc.set_run_config_path("bare.json")
    cfg.persist_module_settings_updates({".fc": {"x": 1}})
    assert read(tmp_path / "bare.json") == {"module_settings": {".fc": {"x": 1}}}
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "a" / "b") == []


def test_merge_keeps_other_keys_scopes_and_order(cfg, files):
    _, run = files
    write(
        run,
        {
            "first": 1,
            "module_settings": {".kept": {"k": 0}, ".fc": {"x": "saved", "y": "saved"}, ".arr": {}},
            "last": [1, 2],
        },
    )
    overrides = {".fc": {"y": "edited", "z": "new"}, ".arr": {"b": 2}, "Linear": {"c": 3}}
    snapshot = json.dumps(overrides)
    cfg.persist_module_settings_updates(overrides)
    document = read(run)
    assert list(document) == ["first", "module_settings", "last"]
    assert document["first"] == 1 and document["last"] == [1, 2]
    settings = document["module_settings"]
    assert list(settings) == [".kept", ".fc", ".arr", "Linear"]
    assert settings[".kept"] == {"k": 0}
    assert list(settings[".fc"].items()) == [("x", "saved"), ("y", "edited"), ("z", "new")]
    assert settings[".arr"] == {"b": 2} and settings["Linear"] == {"c": 3}
    assert json.dumps(overrides) == snapshot


def test_module_settings_key_is_added_last(cfg, files):
    _, run = files
    write(run, {"b": 1, "a": 2})
    cfg.persist_module_settings_updates({".fc": {"x": 1}})
    assert list(read(run)) == ["b", "a", "module_settings"]


def test_written_text(cfg, files):
    _, run = files
    write(run, {"top": {}, "list": []})
    cfg.persist_module_settings_updates(
        {
            ".fc": {
                "float": 1.0,
                "small": 0.1,
                "int": 3,
                "flag": False,
                "none": None,
                "dims": [-1, 0],
                "text": 'q"b\\n\nr\rt\tb\bf\f\x01\x7f\u00e9\U0001f600',
                "empty": {},
            }
        }
    )
    assert run.read_text() == (
        "{\n"
        '  "top": {},\n'
        '  "list": [],\n'
        '  "module_settings": {\n'
        '    ".fc": {\n'
        '      "float": 1.0,\n'
        '      "small": 0.1,\n'
        '      "int": 3,\n'
        '      "flag": false,\n'
        '      "none": null,\n'
        '      "dims": [\n'
        "        -1,\n"
        "        0\n"
        "      ],\n"
        '      "text": "q\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u007f\\u00e9\\ud83d\\ude00",\n'
        '      "empty": {}\n'
        "    }\n"
        "  }\n"
        "}\n"
    )
    assert run.read_text().isascii()
    assert isinstance(read(run)["module_settings"][".fc"]["float"], float)


def test_empty_existing_file_starts_from_an_empty_document(cfg, files):
    _, run = files
    write(run, "  \n")
    cfg.persist_module_settings_updates({".fc": {"x": 1}})
    assert read(run) == {"module_settings": {".fc": {"x": 1}}}


OLD = '{"keep": true, "module_settings": {".fc": {"x": 1}}}'


@pytest.mark.parametrize(
    "content, error, said",
    [
        ("{broken", ValueError, "does not hold valid JSON (Expecting property name enclosed in double quotes"),
        (b"\xff\xfe{}", ValueError, "cannot be read as text ("),
        ("[1, 2]", AttributeError, "does not hold a JSON object"),
    ],
    ids=["not-json", "undecodable", "not-an-object"],
)
def test_unreadable_destination_is_left_as_it_was(cfg, files, content, error, said):
    _, run = files
    if isinstance(content, bytes):
        run.write_bytes(content)
    else:
        run.write_text(content)
    before = run.read_bytes()
    with pytest.raises(error) as caught:
        cfg.persist_module_settings_updates({".fc": {"x": 2}})
    message = str(caught.value)
    assert message.startswith(f"{str(run)!r} {said}") and message.endswith("; it was left unchanged"), message
    assert run.read_bytes() == before
    assert leftovers(run.parent) == []


def test_directory_in_place_of_destination_fails_naming_it(cfg, files):
    _, run = files
    run.mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        cfg.persist_module_settings_updates({".fc": {"x": 2}})
    assert caught.value.filename == str(run)


def test_value_json_cannot_hold_leaves_old_file(cfg, files, fresh_nvc, tmp_path):
    config, run = files
    write(run, OLD)
    fresh_nvc.set_config_file(str(tmp_path / "new" / "dir" / "config.json"))
    with pytest.raises(TypeError):
        cfg.persist_module_settings_updates({".fc": {"x": print}}, overwrite_config_file=True)
    assert run.read_text() == OLD
    assert leftovers(tmp_path) == []
    assert not (tmp_path / "new").exists()


def test_full_disk_leaves_old_file(cfg, files, layer_os):
    config, run = files
    write(run, OLD)
    write(config, OLD)
    full = set()  # the descriptor of the new file that replaces the config file

    def opener(real, path, *rest):
        fd = real(path, *rest)
        if os.path.basename(path).startswith(".config.json."):
            full.add(fd)
        return fd

    def writer(real, fd, data):
        if fd not in full:
            return real(fd, data)
        real(fd, data[: len(data) // 2])
        raise OSError(errno.ENOSPC, "No space left on device")

    layer_os(open=opener, write=writer)
    with pytest.raises(OSError) as caught:
        cfg.persist_module_settings_updates({".fc": {"x": 2}}, overwrite_config_file=True)
    # The error names the file being saved, not the new file beside it.
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == str(config)
    # The run config came first and is complete; the config file kept its text.
    assert read(run)["module_settings"] == {".fc": {"x": 2}}
    assert config.read_text() == OLD
    assert leftovers(run.parent) == []


def test_replacing_keeps_permissions_and_links(cfg, files, tmp_path):
    _, run = files
    target = tmp_path / "real.json"
    write(target, OLD)
    target.chmod(0o600)
    run.symlink_to(target)
    cfg.persist_module_settings_updates({".fc": {"y": 3}})
    assert run.is_symlink()
    assert read(target)["module_settings"] == {".fc": {"x": 1, "y": 3}}
    assert target.stat().st_mode & 0o777 == 0o600


# Save target ----------------------------------------------------------------


@pytest.mark.parametrize(
    "config_file, run_config, save_name, shown",
    [
        ("cfg/my.json", "/elsewhere/r.json", "exp", "cfg/my.json"),
        ("", "{cwd}/runs/r.json", "exp", "runs/r.json"),
        (None, "runs/../runs/r.json", "", "runs/r.json"),
        ("", "", "exp1", "exp1/exp1_config.json"),
        ("", "", "", "NRV/NRV_config.json"),
        (None, None, None, "NRV/NRV_config.json"),
    ],
)
def test_config_target_path(cfg, fresh_nvc, tmp_path, monkeypatch, config_file, run_config, save_name, shown):
    monkeypatch.chdir(tmp_path)
    fresh_nvc.set_config_file(config_file)
    fresh_nvc.set_run_config_path(run_config.format(cwd=tmp_path) if run_config else run_config)
    fresh_nvc.set_save_name(save_name)
    assert cfg._config_target_path() == shown


def test_config_target_path_outside_working_directory(cfg, fresh_nvc, tmp_path, monkeypatch):
    (tmp_path / "w").mkdir()
    monkeypatch.chdir(tmp_path / "w")
    fresh_nvc.set_run_config_path(str(tmp_path / "runs" / "r.json"))
    assert cfg._config_target_path() == os.path.join("..", "runs", "r.json")


def test_config_target_path_when_relative_path_fails(cfg, fresh_nvc, monkeypatch):
    def no_cwd():
        raise OSError("gone")

    monkeypatch.setattr(cfg, "os", types.SimpleNamespace(path=os.path, getcwd=no_cwd))
    fresh_nvc.set_run_config_path("/w/runs/r.json")
    assert cfg._config_target_path() == "/w/runs/r.json"
