"""The example host with a config file, on a real pseudo-terminal: a
configuration saved as the default is used by the next start without the
terminal UI, and --reconfigure opens the UI on it again. Without a config
file the host reads its run config, the file that the save step suggests.
Expected failures end with one line on standard error, no traceback."""

import contextlib
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "configure_vit.py"
COLUMNS, ROWS = 110, 36
ENTER_ALT, EXIT_ALT = b"\x1b[?1049h", b"\x1b[?1049l"
TARGETS_HINT = "P/T whole type"
ALL_SET = "every parameter is ramulated or tracked"
TYPES = ["Conv2d", "LayerNorm", "Linear"]
USING = "Using the saved configuration in 'cfg/default.json'; run again with --reconfigure to configure again."


def printed_json(raw):
    text = raw.decode()
    return json.loads(text[text.index("{") : text.rindex("}") + 1])


def test_a_saved_default_is_used_and_reconfigure_opens_it(terminal_child, tmp_path):
    def start(*args):
        return terminal_child(
            [sys.executable, str(EXAMPLE), "--run-config", "run.json", "--config-file", "cfg/default.json", *args],
            columns=COLUMNS,
            rows=ROWS,
            cwd=tmp_path,
        )

    default = tmp_path / "cfg" / "default.json"

    # First start: no file yet. A rule for every type with parameters outside
    # the attention blocks, then "and save it as default".
    child = start()
    child.wait_for(TARGETS_HINT)
    assert "modules still need a mode" in child.text()
    child.press("j", "P")  # Conv2d
    child.press("j", "j", "j", "j", "j", "P")  # Linear (linear1)
    child.press("j", "j", "j", "P")  # LayerNorm (norm1)
    child.wait_for(ALL_SET)
    child.press("s")
    child.wait_for("just this run")
    child.press("j")
    child.press("\r", last=True)
    assert child.wait_exit() == 0
    saved = json.loads(default.read_text())
    assert saved["configuration_confirmed"] is True
    assert sorted(saved["module_names_to_ramulate"]) == TYPES
    saved_bytes = default.read_bytes()

    # Second start: the confirmed file is used as it is.
    child = start()
    child.wait_for(USING)
    assert child.wait_exit() == 0
    raw = bytes(child.raw)
    assert ENTER_ALT not in raw and b"Targets" not in raw
    chosen = printed_json(raw[raw.index(USING.encode()) + len(USING) :])
    assert chosen["configuration_confirmed"] is True
    assert sorted(chosen["module_names_to_ramulate"]) == TYPES
    assert chosen["module_ids_to_ramulate"] == [] and chosen["config_file"] == "cfg/default.json"
    assert default.read_bytes() == saved_bytes

    # Third start: the UI opens on the saved rules.
    child = start("--reconfigure")
    child.wait_for(TARGETS_HINT)
    assert ALL_SET in child.text() and "modules still need a mode" not in child.text()
    child.press("j")
    selected = next(line for line in child.text().split("\n") if line.startswith("> "))
    assert ".patch_embed.proj" in selected and "mode=ramulate" in selected
    child.press("q")
    child.wait_for("Quit without configuring?")
    child.press("y", last=True)
    assert child.wait_exit() == 0
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw)
    assert raw.count(ENTER_ALT) >= 1 and raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert USING.encode() not in raw
    assert default.read_bytes() == saved_bytes


# --- A host with a run config only ---------------------------------------------

RUN_USING = "Using the saved configuration in 'run.json'; run again with --reconfigure to configure again."


def start_with_run_config(terminal_child, tmp_path, *args, argv=None):
    """The example in tmp_path with --run-config run.json and no --config-file."""
    command = [sys.executable, str(EXAMPLE), "--run-config", "run.json", *args]
    return terminal_child((argv or []) + command, columns=COLUMNS, rows=ROWS, cwd=tmp_path)


def give_every_type_a_mode(child):
    """A rule for every type with parameters outside the attention blocks."""
    child.wait_for(TARGETS_HINT)
    child.press("j", "P")  # Conv2d
    child.press("j", "j", "j", "j", "j", "P")  # Linear (linear1)
    child.press("j", "j", "j", "P")  # LayerNorm (norm1)
    child.wait_for(ALL_SET)


def quit_the_ui(child):
    child.press("q")
    child.wait_for("Quit without configuring?")
    child.press("y", last=True)
    assert child.wait_exit() == 0
    assert "Configuration cancelled" in child.text()


def test_the_suggested_name_skips_the_ui_next_time(terminal_child, tmp_path):
    run_config = tmp_path / "run.json"

    child = start_with_run_config(terminal_child, tmp_path)
    give_every_type_a_mode(child)
    child.choose_save_as_default()
    assert b"Choose 'run.json' to skip this screen next time" in bytes(child.raw)
    child.type_line("run.json")
    assert child.wait_exit() == 0
    assert sorted(path.name for path in tmp_path.iterdir()) == ["run.json"]
    assert json.loads(run_config.read_text())["configuration_confirmed"] is True
    saved_bytes = run_config.read_bytes()

    # The same arguments again: the run config is read and used as it is.
    child = start_with_run_config(terminal_child, tmp_path)
    child.wait_for(RUN_USING)
    assert child.wait_exit() == 0
    raw = bytes(child.raw)
    assert ENTER_ALT not in raw
    chosen = printed_json(raw[raw.index(RUN_USING.encode()) + len(RUN_USING) :])
    assert chosen["configuration_confirmed"] is True
    assert sorted(chosen["module_names_to_ramulate"]) == TYPES
    # Saved as the default, so it is the config file as well.
    assert chosen["config_file"] == "run.json" and chosen["run_config_path"] == "run.json"
    assert run_config.read_bytes() == saved_bytes

    child = start_with_run_config(terminal_child, tmp_path, "--reconfigure")
    child.wait_for(TARGETS_HINT)
    assert ALL_SET in child.text()
    quit_the_ui(child)
    assert RUN_USING.encode() not in bytes(child.raw)
    assert run_config.read_bytes() == saved_bytes

    # "just this run" with another choice leaves the saved default as it is:
    # the run goes on with the choice, and the next start uses the default.
    child = start_with_run_config(terminal_child, tmp_path, "--reconfigure")
    child.wait_for(TARGETS_HINT)
    child.press("j", "t")  # track .patch_embed.proj by its id
    child.press("s")
    child.wait_for("\u25b8 just this run")
    child.press("\r", last=True)
    assert child.wait_exit() == 0
    chosen = printed_json(bytes(child.raw)[bytes(child.raw).rindex(EXIT_ALT) :])
    assert chosen["module_ids_to_track"] == [".patch_embed.proj"] and chosen["configuration_confirmed"] is True
    assert run_config.read_bytes() == saved_bytes
    assert sorted(path.name for path in tmp_path.iterdir()) == ["run.json"]
    child = start_with_run_config(terminal_child, tmp_path)
    child.wait_for(RUN_USING)
    assert child.wait_exit() == 0


def test_overrides_that_only_the_saved_default_could_keep_are_not_dropped(terminal_child, tmp_path):
    run_config = tmp_path / "run.json"
    child = start_with_run_config(terminal_child, tmp_path)
    give_every_type_a_mode(child)
    child.choose_save_as_default()
    child.type_line("run.json")
    assert child.wait_exit() == 0
    saved_bytes = run_config.read_bytes()

    # An override of the convolution's type, then "just this run": the run
    # config holds the saved default, so nothing could keep the override.
    child = start_with_run_config(terminal_child, tmp_path, "--reconfigure")
    child.wait_for(TARGETS_HINT)
    child.press("j", "\r")
    child.wait_for("Overrides \u2014 every Conv2d")
    child.press("\r", "\x7f", "9", "\r", "\x1b", "s")
    child.wait_for("\u25b8 just this run")
    child.press("\r")
    child.wait_for("This run's overrides can only be kept in 'run.json', which holds the saved default")
    assert "Save configuration" not in child.text() and TARGETS_HINT in child.text()
    assert run_config.read_bytes() == saved_bytes

    # Saved as the default, they are kept there.
    child.press("s", "j", "\r", last=True)
    assert child.wait_exit() == 0
    saved = json.loads(run_config.read_text())
    assert saved["module_settings"] == {"Conv2d": {"max_dendrites": 9}}
    assert saved["configuration_confirmed"] is True


def test_after_just_this_run_the_ui_opens_on_the_saved_selection(terminal_child, tmp_path):
    run_config = tmp_path / "run.json"

    child = start_with_run_config(terminal_child, tmp_path)
    give_every_type_a_mode(child)
    child.press("s")
    child.wait_for("\u25b8 just this run")
    child.press("\r", last=True)
    assert child.wait_exit() == 0
    assert json.loads(run_config.read_text())["configuration_confirmed"] is False
    saved_bytes = run_config.read_bytes()

    child = start_with_run_config(terminal_child, tmp_path)
    child.wait_for(TARGETS_HINT)
    assert ALL_SET in child.text() and "modules still need a mode" not in child.text()
    child.press("j")
    selected = next(line for line in child.text().split("\n") if line.startswith("> "))
    assert ".patch_embed.proj" in selected and "mode=ramulate" in selected
    quit_the_ui(child)
    assert run_config.read_bytes() == saved_bytes


# --- Expected failures end in one line -------------------------------------------

# Raises KeyboardInterrupt when torch is imported, as a Ctrl-C while torch
# loads does, then runs the example given after -c as the main script.
INTERRUPT_TORCH_IMPORT = """
import runpy, sys

class InterruptTorch:
    def find_spec(self, name, path=None, target=None):
        if name == "torch":
            raise KeyboardInterrupt

sys.meta_path.insert(0, InterruptTorch())
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

NO_TERMINAL = (
    "Ramulation configuration has not been confirmed, and it cannot be done interactively here "
    "(no interactive terminal is attached). Run ramulate_model once from an interactive terminal"
)


def without_terminal(*args, wrapper=None):
    """Run the example with standard input from /dev/null and the output in pipes."""

    def run(tmp_path, terminal_child):
        prefix = ["-c", wrapper] if wrapper else []
        done = subprocess.run(
            [sys.executable, *prefix, str(EXAMPLE), *args],
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        return done.returncode, done.stderr, done.stdout + done.stderr

    return run


def end_of_input_at_the_name_prompt(tmp_path, terminal_child):
    """On the terminal, with standard error into a file: save as default and
    end the input (Ctrl-D) at the file-name prompt."""
    errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
    redirect = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors)]
    child = start_with_run_config(terminal_child, tmp_path, argv=redirect)
    give_every_type_a_mode(child)
    child.choose_save_as_default()
    child.wait_for_key_read()  # the line editor holds the terminal
    os.write(child.master, b"\x04")
    status = child.wait_exit()
    stderr = errors.read_text()
    return status, stderr, bytes(child.raw).decode(errors="replace") + stderr


# A configuration object that refuses to track modules by id, as a host's
# own might: the UI fails when "t" is pressed, before any save.
REFUSE_TRACKED_IDS = """
import runpy, sys
from ramulatedai import globals_ramulatedai as GNR

def refuse(self, ids):
    if ids:
        raise ValueError("this host tracks no module by its id")

GNR.NRVConfig.set_module_ids_to_track = refuse
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def an_error_of_the_ui(tmp_path, terminal_child):
    """On the terminal, with standard error into a file: the UI fails on a
    key, with no save begun."""
    errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
    command = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors), sys.executable, "-c", REFUSE_TRACKED_IDS, str(EXAMPLE)]
    child = terminal_child(command + ["--run-config", "run.json"], columns=COLUMNS, rows=ROWS, cwd=tmp_path)
    child.wait_for(TARGETS_HINT)
    child.press("j")
    child.press("t", last=True)
    status = child.wait_exit()
    stderr = errors.read_text()
    return status, stderr, bytes(child.raw).decode(errors="replace") + stderr


def on_a_terminal_with(**variables):
    """Start the example on the terminal with these environment variables and
    standard error into a file; nothing may reach the terminal, which keeps
    its attributes."""

    def run(tmp_path, terminal_child):
        errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
        redirect = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors)]
        command = [sys.executable, str(EXAMPLE), "--run-config", "run.json"]
        environment = dict(os.environ, **variables)
        child = terminal_child(redirect + command, columns=COLUMNS, rows=ROWS, cwd=tmp_path, env=environment)
        status = child.wait_exit()
        stderr = errors.read_text()
        assert bytes(child.raw) == b"" and child.attributes_now() == child.attributes_before
        return status, stderr, stderr

    return run


CANNOT_ENCODE = "The interactive ramulation-configuration TUI cannot draw its screens: standard output encodes text as "


@pytest.mark.parametrize(
    "files, run, status, message",
    [
        ({}, without_terminal(), 1, NO_TERMINAL),
        ({"run.json": "{"}, without_terminal("--run-config", "run.json"), 1, "'run.json' does not hold valid JSON ("),
        ({}, end_of_input_at_the_name_prompt, 1, "end of input\n"),
        ({}, without_terminal(wrapper=INTERRUPT_TORCH_IMPORT), 130, "interrupted"),
        ({}, on_a_terminal_with(PYTHONIOENCODING="latin-1"), 1, CANNOT_ENCODE + "'iso8859-1'"),
        ({}, on_a_terminal_with(PYTHONUTF8="0", LC_ALL="C"), 1, CANNOT_ENCODE + "'ascii'"),
        ({}, an_error_of_the_ui, 1, "the configuration UI failed: ValueError: this host tracks no module by its id\n"),
    ],
    ids=[
        "no terminal",
        "bad run config",
        "end of input at the prompt",
        "ctrl-c while torch loads",
        "latin-1 output",
        "C locale",
        "an error of the UI",
    ],
)
def test_an_expected_failure_is_one_line_on_stderr(terminal_child, tmp_path, files, run, status, message):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}

    code, stderr, everything = run(tmp_path, terminal_child)

    assert code == status, everything
    assert len(stderr.splitlines()) == 1 and stderr.endswith("\n"), stderr
    assert stderr.startswith(f"configure_vit.py: {message}"), stderr
    assert "Traceback" not in everything
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


# --- Names from outside are printed as text ---------------------------------------

# File names as bytes, as they stand on disk, and as the example shows them:
# one that is not UTF-8, and one that would set the terminal's title.
NAMES = {
    "not UTF-8": (b"conf\xe9.json", "conf\\udce9.json"),
    "control characters": (b"t\x1b]2;PWNED\x07.json", "t\\x1b]2;PWNED\\x07.json"),
    # A line feed would print a line that looks like one of the example's.
    "line feeds": (b"rc\nconfigure_vit.py: FORGED LINE\n.json", "rc\\nconfigure_vit.py: FORGED LINE\\n.json"),
}
OUTPUTS = {
    "strict UTF-8 output": {"PYTHONIOENCODING": "utf-8"},
    "UTF-8 locale": {"LC_ALL": "C.UTF-8"},
    # The interpreter turns UTF-8 mode on by itself in the C locale.
    "C locale without UTF-8 mode": {"LC_ALL": "C", "PYTHONUTF8": "0"},
}
CONFIRMED = json.dumps({"configuration_confirmed": True, "module_names_to_ramulate": ["Linear"]})
SAID = {
    # (what the file holds, the option that names it, the exit status, what
    # the example says in one line around the name)
    "a confirmed config file": (CONFIRMED, b"--config-file", 0, ("Using the saved configuration in ", ";")),
    "a broken run config": ("{", b"--run-config", 1, ("configure_vit.py: ", " does not hold valid JSON")),
    "an unknown option": (None, b"--no-such-option", 2, ("error: unrecognized arguments: --no-such-option ", "")),
}


def printable(raw):
    """The output as text: strict UTF-8, nothing but printable characters
    and line ends."""
    text = raw.decode("utf-8")
    assert all(line.isprintable() for line in text.split("\n")), text
    return text


@pytest.mark.parametrize("said", list(SAID))
@pytest.mark.parametrize("output", list(OUTPUTS))
@pytest.mark.parametrize("name", list(NAMES))
def test_names_from_outside_are_printed_as_text(tmp_path, name, output, said):
    raw_name, shown_name = NAMES[name]
    content, option, status, line = SAID[said]
    if content is not None:
        (tmp_path / os.fsdecode(raw_name)).write_text(content)
    done = subprocess.run(
        [os.fsencode(sys.executable), os.fsencode(EXAMPLE), option, raw_name],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env={**os.environ, **OUTPUTS[output]},
        timeout=120,
    )
    out, err = printable(done.stdout), printable(done.stderr)
    assert done.returncode == status, out + err
    before, after = line
    assert re.search(re.escape(before) + "'?" + re.escape(shown_name) + "'?" + re.escape(after), out + err)
    assert not any(line.startswith("configure_vit.py: FORGED") for line in (out + err).split("\n"))
    assert "Traceback" not in err
    if status == 0:
        assert json.loads(out[out.index("{") :])["configuration_confirmed"] is True


# --- A save that cannot be written is found before the UI opens ----------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# An interpreter of the same version that the user "nobody" may run (the
# environment's own may lie under a private home folder).
SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="module")
def as_nobody():
    """The start of a command line that runs the example as the user
    "nobody", and the environment it needs; skips where no such run is
    possible."""
    import shutil
    import sysconfig

    if os.geteuid() != 0:
        return [sys.executable], None  # already a user whom permission bits stop
    if shutil.which("setpriv") is None or not os.access(SYSTEM_PYTHON, os.X_OK):
        pytest.skip("no setpriv or no system interpreter to run the example as an unprivileged user")
    env = dict(os.environ, PYTHONPATH=sysconfig.get_paths()["purelib"])
    probe = subprocess.run(
        [*NOBODY, SYSTEM_PYTHON, "-c", "import torch, ramulatedai.configure_ramulatedai"],
        env=env, cwd="/", capture_output=True, text=True, timeout=120,
    )
    if probe.returncode != 0:
        pytest.skip(f"the user nobody cannot load the package with {SYSTEM_PYTHON}: {probe.stderr.strip()[-200:]}")
    return [*NOBODY, SYSTEM_PYTHON], env


def _locked_run_config(directory):
    locked = directory / "locked"
    locked.mkdir()
    (locked / "run.json").write_text("{}")
    (locked / "run.json").chmod(0o666)
    locked.chmod(0o555)


def _sticky_run_config(directory):
    shared = directory / "shared"
    shared.mkdir()
    (shared / "run.json").write_text("{}")
    (shared / "run.json").chmod(0o666)
    shared.chmod(0o1777)


def _read_only(text):
    def make(directory):
        (directory / "run.json").write_text(text)
        (directory / "run.json").chmod(0o444)

    return make


# case: (what the folder holds, arguments, run by nobody, the line on stderr
# after "configure_vit.py: ", or None for a start without the UI)
UNWRITABLE = {
    "run config under a file": (
        lambda directory: (directory / "notes.txt").write_text("notes"),
        ["--run-config", "notes.txt/run.json"],
        False,
        "cannot save the configuration to 'notes.txt/run.json' (--run-config): "
        "[Errno 20] Not a directory: 'notes.txt/run.json'.",
    ),
    "config file that is a device": (
        "null",
        ["--run-config", "run.json", "--config-file", "null"],
        False,
        # The load at the start refuses it already, without opening it.
        "'null' is a character device, not a regular file; nothing was loaded",
    ),
    "run config that is a named pipe": (
        "pipe",
        ["--run-config", "pipe", "--config-file", "cfg.json"],
        False,
        "cannot save the configuration to 'pipe' (--run-config): it is a named pipe, not a regular file.",
    ),
    "read-only run config": (
        _read_only("{}"),
        ["--run-config", "run.json"],
        True,
        "cannot save the configuration to 'run.json' (--run-config): it is read-only.",
    ),
    "read-only confirmed run config, reconfigured": (
        _read_only('{"configuration_confirmed": true}'),
        ["--run-config", "run.json", "--reconfigure"],
        True,
        "cannot save the configuration to 'run.json' (--run-config): it is read-only.",
    ),
    "run config in a folder that takes no new file": (
        _locked_run_config,
        ["--run-config", "locked/run.json"],
        True,
        "cannot save the configuration to 'locked/run.json' (--run-config): "
        "its folder 'locked' cannot take the new file that would replace it (Permission denied).",
    ),
    "run config that is a folder": (
        lambda directory: (directory / "run").mkdir(),
        ["--run-config", "run/"],
        False,
        "cannot save the configuration to 'run/' (--run-config): it is a folder, not a file.",
    ),
    "run config of another user in a folder with the sticky bit": (
        _sticky_run_config,
        ["--run-config", "shared/run.json"],
        True,
        "cannot save the configuration to 'shared/run.json' (--run-config): it belongs to another user, and "
        "its folder 'shared' has the sticky bit, so only the owner of the file or of the folder can replace it.",
    ),
    "read-only confirmed run config, used as it is": (
        _read_only('{"configuration_confirmed": true}'),
        ["--run-config", "run.json"],
        True,
        None,
    ),
}


def folder_state(directory):
    """Every node under `directory` with its mode and, for a file, its bytes."""
    found = {}
    for path in sorted(directory.rglob("*")):
        status = path.lstat()
        content = path.read_bytes() if path.is_file() else None
        found[str(path.relative_to(directory))] = (status.st_mode, content)
    return found


@pytest.mark.parametrize("case", list(UNWRITABLE))
def test_a_file_a_save_cannot_write_ends_the_example_before_the_ui(
    terminal_child, open_dir, special_node, as_nobody, case
):
    prepare, args, by_nobody, line = UNWRITABLE[case]
    open_dir.chmod(0o777)
    if isinstance(prepare, str):
        special_node(open_dir / prepare, {"null": "character device", "pipe": "named pipe"}[prepare])
    else:
        prepare(open_dir)
    before = folder_state(open_dir)
    interpreter, env = as_nobody if by_nobody else ([sys.executable], None)
    assert_ends_before_the_ui(terminal_child, open_dir, [*interpreter, str(EXAMPLE), *args], env, line)
    assert folder_state(open_dir) == before  # nothing written, nothing left behind


def assert_ends_before_the_ui(terminal_child, directory, argv, env, line):
    """Run `argv` in `directory`: it ends with `line` on stderr after
    "configure_vit.py: " and status 1, or, where `line` is None, uses the
    saved configuration, and it never opens the UI."""
    errors = directory.parent / f"{directory.name}-stderr.txt"
    redirect = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors)]
    try:
        child = terminal_child([*redirect, *argv], columns=COLUMNS, rows=ROWS, cwd=directory, env=env)
        status = child.wait_exit(timeout=120)
        stderr = errors.read_text()
    finally:
        errors.unlink(missing_ok=True)
    raw = bytes(child.raw)
    assert ENTER_ALT not in raw and TARGETS_HINT.encode() not in raw, child.text()
    assert "Traceback" not in stderr + raw.decode(errors="replace")
    if line is None:
        assert status == 0 and stderr == "", stderr
        assert RUN_USING.encode() in raw
    else:
        assert status == 1, (stderr, child.text())
        assert stderr == f"configure_vit.py: {line}\n"


def test_a_run_config_in_an_append_only_folder_ends_the_example_before_the_ui(
    terminal_child, tmp_path, append_only
):
    """No save can move its new file into a folder that lets nothing be
    renamed or removed: one line, and the check leaves nothing there."""
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "run.json").write_text("{}")
    append_only(tmp_path / "logs")
    before = folder_state(tmp_path)
    line = (
        "cannot save the configuration to 'logs/run.json' (--run-config): its folder 'logs' is append-only "
        "(nothing in it can be renamed or removed), so a save cannot move its new file into place."
    )
    assert_ends_before_the_ui(
        terminal_child, tmp_path, [sys.executable, str(EXAMPLE), "--run-config", "logs/run.json"], None, line
    )
    assert folder_state(tmp_path) == before


def test_a_save_that_fails_after_the_ui_ends_in_one_line(terminal_child, tmp_path):
    """The run config's place is taken by a folder while the UI is open: the
    save fails, and the example says so in one line, with status 1."""
    errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
    redirect = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors)]
    child = start_with_run_config(terminal_child, tmp_path, argv=redirect)
    child.wait_for(TARGETS_HINT)
    (tmp_path / "run.json").mkdir()
    child.press("s")
    child.wait_for("Start anyway")
    child.press("j")
    child.press("\r", last=True)
    status = child.wait_exit()
    stderr = errors.read_text()
    errors.unlink()
    assert status == 1, child.text()
    assert stderr == "configure_vit.py: the configuration could not be saved: [Errno 21] Is a directory: 'run.json'\n"
    assert "Traceback" not in bytes(child.raw).decode(errors="replace")
    assert child.attributes_now() == child.attributes_before
    raw = bytes(child.raw)
    assert raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert os.listdir(tmp_path) == ["run.json"] and os.listdir(tmp_path / "run.json") == []


# The file layer's `os` in the example's process stands in for a disk that
# fails: its flushes with EIO ("fsync"), or its reads of the configuration
# files once the configuration is confirmed, as "and save it as default"
# does before its first write ("read").
DISK_FAULT = """
import errno, os, runpy, sys
from ramulatedai import _files, globals_ramulatedai as GNR

fault = sys.argv.pop(1)
confirmed = []

class FaultyDisk:
    def fsync(self, fd):
        if fault == "fsync":
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return os.fsync(fd)

    def open(self, path, flags, *rest):
        if fault == "read" and confirmed and not flags & os.O_CREAT:
            raise OSError(errno.EIO, os.strerror(errno.EIO), path)
        return os.open(path, flags, *rest)

    def __getattr__(self, name):
        return getattr(os, name)

confirm = GNR.NRVConfig.set_configuration_confirmed

def set_configuration_confirmed(self, flag):
    if flag:
        confirmed.append(flag)
    confirm(self, flag)

GNR.NRVConfig.set_configuration_confirmed = set_configuration_confirmed
_files.os = FaultyDisk()
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize(
    "fault, as_default, said",
    [
        ("fsync", False, "[Errno 5] Input/output error: 'rc.json'"),
        (
            "read",
            True,
            "[Errno 5] Input/output error: 'rc.json'; nothing was saved: 'rc.json' and 'cf.json' are as they were",
        ),
    ],
    ids=["EIO flushing a file of the save", "EIO reading the files before the first write"],
)
def test_a_disk_error_in_the_save_is_a_failed_save_in_one_line(terminal_child, tmp_path, fault, as_default, said):
    for name in ("rc.json", "cf.json"):
        (tmp_path / name).write_text(json.dumps(SAVE_OLD))
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
    command = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors), sys.executable, "-c", DISK_FAULT, fault, str(EXAMPLE)]
    child = terminal_child(
        command + ["--run-config", "rc.json", "--config-file", "cf.json"], columns=COLUMNS, rows=ROWS, cwd=tmp_path
    )
    give_every_type_a_mode(child)
    child.press("s")
    child.wait_for("just this run")
    if as_default:
        child.press("j")
        child.wait_for("\u25b8 and save it as default")
    child.press("\r", last=True)
    status = child.wait_exit()
    stderr = errors.read_text()
    errors.unlink()
    assert status == 1, child.text()
    assert stderr == f"configure_vit.py: the configuration could not be saved: {said}\n"
    assert "Traceback" not in bytes(child.raw).decode(errors="replace")
    assert child.attributes_now() == child.attributes_before
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered output", "unbuffered output"])
def test_output_into_a_pipe_whose_reader_has_gone_ends_quietly(tmp_path, unbuffered):
    (tmp_path / "good.json").write_text(
        json.dumps({"configuration_confirmed": True, "module_names_to_ramulate": ["Linear"]})
    )
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    # The reader is gone before the first line is written, as `| head -1`
    # leaves the rest of the output.
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run(
            [sys.executable, str(EXAMPLE), "--config-file", "good.json"],
            cwd=tmp_path,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=writer,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
    finally:
        os.close(writer)
    assert (done.returncode, done.stderr) == (141, "")
    assert os.listdir(tmp_path) == ["good.json"]


# --- A signal at a chosen system call of a save -------------------------------------
#
# The example saves as default to a run config and a config file with one
# override, four renames in all; a tracer attached once the UI is up sends
# the signal at one of those renames. Every file is old or new and whole
# (here: new, since the signal waits for the writes), nothing is left beside
# them, the terminal is back, and what is printed is true.

SAVE_OLD = {"configuration_confirmed": False, "keep": "old"}


def save_as_default_with_an_override(child):
    """Give every type a mode and the LayerNorm type a max_dendrites of 7,
    then point at "and save it as default": the save that Enter starts
    writes rc.json and cf.json, each twice, four renames in all."""
    give_every_type_a_mode(child)
    # The cursor is on the LayerNorm row.
    child.press("\r")
    child.wait_for("Overrides")
    child.press("\r", "\x7f", "7", "\r", "\x1b", "s")
    child.wait_for("just this run")
    child.press("j")
    child.wait_for("\u25b8 and save it as default")


@contextlib.contextmanager
def signal_at_renames(pid, signum, when):
    """A tracer attached to `pid` that sends `signum` at the renames `when`
    picks (strace's form: "3" for the third, "2+" for the second and every
    later one)."""
    name = signal.Signals(signum).name
    tracer = subprocess.Popen(
        ["strace", "-f", "-o", os.devnull, "-e", "trace=rename",
         "-e", f"inject=rename:signal={name}:when={when}", "-p", str(pid)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        # strace says so once it holds every thread of the process
        # ("Process N attached", "... attached with M threads").
        attached, said = f"Process {pid} attached".encode(), b""
        while attached not in said:
            ready, _, _ = select.select([tracer.stderr], [], [], 120)
            assert ready, f"the tracer did not attach: {said.decode()!r}"
            chunk = os.read(tracer.stderr.fileno(), 4096)
            assert chunk, f"the tracer ended: {said.decode()!r}"
            said += chunk
        yield
    finally:
        tracer.kill()
        tracer.wait()
        tracer.stderr.close()


def assert_saved_whole(directory):
    assert sorted(os.listdir(directory)) == ["cf.json", "rc.json"]
    for name in ("rc.json", "cf.json"):
        document = json.loads((directory / name).read_text())
        assert document["configuration_confirmed"] is True and document["keep"] == "old"
        assert document["module_settings"] == {"LayerNorm": {"max_dendrites": 7}}


NEEDS_STRACE = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")


@NEEDS_STRACE
@pytest.mark.parametrize(
    "signum, rename",
    [
        (signal.SIGTERM, 1),
        (signal.SIGTERM, 3),
        (signal.SIGTERM, 4),
        (signal.SIGHUP, 2),
        (signal.SIGINT, 1),
        (signal.SIGINT, 4),
    ],
    ids=["SIGTERM at rename 1", "SIGTERM at rename 3", "SIGTERM at rename 4", "SIGHUP at rename 2",
         "SIGINT at rename 1", "SIGINT at rename 4"],
)
def test_a_signal_at_a_rename_of_the_save(terminal_child, tmp_path, signum, rename):
    for name in ("rc.json", "cf.json"):
        (tmp_path / name).write_text(json.dumps(SAVE_OLD))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    command = [sys.executable, str(EXAMPLE), "--run-config", "rc.json", "--config-file", "cf.json"]
    child = terminal_child(command, columns=COLUMNS, rows=ROWS, cwd=tmp_path, env=env)
    save_as_default_with_an_override(child)
    with signal_at_renames(child.process.pid, signum, rename):
        child.press("\r", last=True)
        status = child.wait_exit()

    raw = bytes(child.raw)
    text = raw.decode(errors="replace")
    if signum == signal.SIGINT:
        # Saved, then interrupted where the host called the run: it says so.
        assert status == 130, text
        assert "configure_vit.py: interrupted; the configuration was saved to 'rc.json' and 'cf.json'" in text
    else:
        assert status == -signum, text
    assert "Configuration cancelled" not in text and "could not be saved" not in text
    assert "Traceback" not in text
    assert raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert child.attributes_now() == child.attributes_before
    assert_saved_whole(tmp_path)


# The example under a host with a SIGINT handler of its own that raises
# KeyboardInterrupt, as training scripts' Ctrl-C handlers do. Each call of
# the handler notes, in the file named first, whether the terminal was back
# in line mode and what both files held. With "give-back" the run's output
# raises SIGINT as the run starts to leave the alternate screen.
HOST_WITH_A_SIGINT_HANDLER = r"""
import json, runpy, signal, sys, termios
from ramulatedai import configure_ramulatedai as cfg

report, where = sys.argv[1], sys.argv[2]
calls = []

def on_interrupt(signum, frame):
    files = {}
    for name in ("rc.json", "cf.json"):
        with open(name) as handle:
            files[name] = json.load(handle).get("module_settings")
    calls.append({"line mode": bool(termios.tcgetattr(0)[3] & termios.ICANON), "files": files})
    raise KeyboardInterrupt

class Output:
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        if "[?1049l" in text:
            signal.raise_signal(signal.SIGINT)
        return self.stream.write(text)
    def __getattr__(self, name):
        return getattr(self.stream, name)

class System:
    stdout = Output(sys.stdout)
    def __getattr__(self, name):
        return getattr(sys, name)

signal.signal(signal.SIGINT, on_interrupt)
if where == "give-back":
    cfg.sys = System()
sys.argv = sys.argv[3:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    with open(report, "w") as handle:
        json.dump(calls, handle)
"""


@pytest.mark.parametrize(
    "where",
    [pytest.param("renames", marks=NEEDS_STRACE), "give-back"],
    ids=["at every rename from the second on", "while the terminal is given back"],
)
def test_a_host_sigint_handler_is_called_once_the_save_and_the_terminal_are_done(terminal_child, tmp_path, where):
    for name in ("rc.json", "cf.json"):
        (tmp_path / name).write_text(json.dumps(SAVE_OLD))
    report = tmp_path.parent / f"{tmp_path.name}-handler.json"
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    command = [sys.executable, "-c", HOST_WITH_A_SIGINT_HANDLER, str(report), where, str(EXAMPLE),
               "--run-config", "rc.json", "--config-file", "cf.json"]
    child = terminal_child(command, columns=COLUMNS, rows=ROWS, cwd=tmp_path, env=env)
    save_as_default_with_an_override(child)
    if where == "renames":
        with signal_at_renames(child.process.pid, signal.SIGINT, "2+"):
            child.press("\r", last=True)
            status = child.wait_exit()
    else:
        child.press("\r", last=True)
        status = child.wait_exit()

    raw = bytes(child.raw)
    text = raw.decode(errors="replace")
    assert status == 130, text
    assert "configure_vit.py: interrupted; the configuration was saved to 'rc.json' and 'cf.json'" in text
    assert "Configuration cancelled" not in text and "Traceback" not in text
    assert raw.rindex(EXIT_ALT) > raw.rindex(ENTER_ALT)
    assert raw.rindex(b"\x1b[?25h") > raw.rindex(b"\x1b[?25l") and not child.screen.cursor.hidden
    assert child.attributes_now() == child.attributes_before
    assert_saved_whole(tmp_path)
    new = {"LayerNorm": {"max_dendrites": 7}}
    assert json.loads(report.read_text()) == [{"line mode": True, "files": {"rc.json": new, "cf.json": new}}]


# The example under a host whose standard output fails with EIO once it is
# handed `trigger` (the leave sequence of the run, or the example's summary),
# and, with "failing save", a file layer whose rename of cf.json fails too.
HOST_WHOSE_TERMINAL_FAILS = r"""
import errno, os, runpy, sys
from ramulatedai import _files

trigger, failing_save = sys.argv[1], sys.argv[2] == "failing save"

class FailingOutput:
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        if trigger in text:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return self.stream.write(text)
    def __getattr__(self, name):
        return getattr(self.stream, name)

class FailingRename:
    def __getattr__(self, name):
        if name != "replace":
            return getattr(os, name)
        def replace(source, target):
            if target == "cf.json":
                raise OSError(errno.EIO, os.strerror(errno.EIO), target)
            return os.replace(source, target)
        return replace

sys.stdout = FailingOutput(sys.stdout)
if failing_save:
    _files.os = FailingRename()
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

TERMINAL_FAILURES = {
    "when the run leaves the alternate screen": (
        "\x1b[?1049l",
        "saved",
        "configure_vit.py: the configuration was saved to 'rc.json' and 'cf.json'\n"
        "configure_vit.py: then the terminal failed: OSError: [Errno 5] Input/output error\n",
    ),
    "when the example prints its summary": (
        '"configuration_confirmed"',
        "saved",
        "configure_vit.py: the configuration was saved to 'rc.json' and 'cf.json'\n"
        "configure_vit.py: then the terminal failed: OSError: [Errno 5] Input/output error\n",
    ),
    "after a save that failed": (
        "\x1b[?1049l",
        "failing save",
        "configure_vit.py: the configuration could not be saved: [Errno 5] Input/output error: 'cf.json'; "
        "nothing was saved: 'rc.json' and 'cf.json' are as they were\n"
        "configure_vit.py: then the terminal failed: OSError: [Errno 5] Input/output error\n",
    ),
}


@pytest.mark.parametrize("case", list(TERMINAL_FAILURES))
def test_a_terminal_that_fails_after_a_save_is_told_after_what_the_files_hold(terminal_child, tmp_path, case):
    trigger, save, said = TERMINAL_FAILURES[case]
    for name in ("rc.json", "cf.json"):
        (tmp_path / name).write_text(json.dumps(SAVE_OLD))
    errors = tmp_path.parent / f"{tmp_path.name}-stderr.txt"
    command = ["sh", "-c", 'exec "$@" 2>"$0"', str(errors), sys.executable, "-c", HOST_WHOSE_TERMINAL_FAILS,
               trigger, save, str(EXAMPLE), "--run-config", "rc.json", "--config-file", "cf.json"]
    child = terminal_child(command, columns=COLUMNS, rows=ROWS, cwd=tmp_path)
    save_as_default_with_an_override(child)
    child.press("\r", last=True)
    status = child.wait_exit()
    stderr = errors.read_text()
    errors.unlink()
    assert status == 1 and stderr == said, stderr
    if save == "saved":
        assert_saved_whole(tmp_path)
    else:
        for name in ("rc.json", "cf.json"):
            assert json.loads((tmp_path / name).read_text()) == SAVE_OLD
