"""Stand-in for the toolkit's globals module.

The real toolkit owns this module; the two extension modules only rely on the
configuration object ``nvc`` and a few module-level names. This stand-in keeps
every value in plain attributes behind ``get_<name>`` / ``set_<name>``
accessors, so that a host program or a test can set a run up exactly.
"""

import errno
import itertools
import json
import math
import os
import stat
import struct
import sys


def _tensor_library():
    import torch

    return torch


class NRVConfig:
    """Run-wide configuration of a ramulation run."""

    # Settings that may be overridden per module, with the kind of value each holds.
    _CUSTOMIZABLE = {
        "max_dendrites": int,
        "candidate_weight_init_multiplier": float,
        "learn_dendrites_live": bool,
        "input_dimensions": list,
        "nrv_forward_function": "function",
    }

    # The four values of the "switch_mode" setting.
    DOING_SWITCH_EVERY_TIME = 0
    DOING_HISTORY = 1
    DOING_FIXED_SWITCH = 2
    DOING_NO_SWITCH = 3

    # Run settings written by persist_config_outputs, in file order.
    _PERSISTED = (
        "improvement_threshold",
        "max_dendrites",
        "n_epochs_to_switch",
        "history_lookback",
        "candidate_weight_init_multiplier",
        "learn_dendrites_live",
        "retain_all_dendrites",
        "verbose",
        "extra_verbose",
        "input_dimensions",
        "switch_mode",
        "nrv_forward_function",
        "checkpoint_every_epochs",
    )

    # Selection lists written by persist_config_outputs after the run settings.
    _SELECTION = (
        "module_ids_to_ramulate",
        "module_ids_to_track",
        "module_names_to_ramulate",
        "module_names_to_track",
    )

    def __init__(self):
        self._module_ids_to_ramulate = []
        self._module_ids_to_track = []
        self._module_names_to_ramulate = []
        self._module_names_to_track = []
        self._modules_to_replace = None
        self._modules_to_track = []
        self._module_names_to_not_save = [".base_model"]

        self._config_file = ""
        self._run_config_path = ""
        self._save_name = ""
        self._auto_persist_config = True
        self._configuration_confirmed = False

        self._improvement_threshold = 0.0001
        self._max_dendrites = 5
        self._n_epochs_to_switch = 10
        self._history_lookback = 1
        self._candidate_weight_init_multiplier = 0.01
        self._learn_dendrites_live = False
        self._retain_all_dendrites = False
        self._verbose = False
        self._extra_verbose = False
        self._input_dimensions = [-1, 0, -1, -1]
        self._switch_mode = self.DOING_HISTORY
        self._nrv_forward_function = None

        # A setting kept as a plain attribute, without accessors.
        self.checkpoint_every_epochs = 5

    # Selection lists --------------------------------------------------------

    def get_module_ids_to_ramulate(self):
        return list(self._module_ids_to_ramulate)

    def set_module_ids_to_ramulate(self, ids):
        self._module_ids_to_ramulate = list(ids)

    def get_module_ids_to_track(self):
        return list(self._module_ids_to_track)

    def set_module_ids_to_track(self, ids):
        self._module_ids_to_track = list(ids)

    def get_module_names_to_ramulate(self):
        return list(self._module_names_to_ramulate)

    def set_module_names_to_ramulate(self, names):
        self._module_names_to_ramulate = list(names)

    def get_module_names_to_track(self):
        return list(self._module_names_to_track)

    def set_module_names_to_track(self, names):
        self._module_names_to_track = list(names)

    # Module classes -------------------------------------------------------

    def get_modules_to_replace(self):
        """Classes that the training side restructures before training."""
        if self._modules_to_replace is None:
            return [_tensor_library().nn.MultiheadAttention]
        return list(self._modules_to_replace)

    def set_modules_to_replace(self, classes):
        self._modules_to_replace = list(classes)

    def get_modules_to_track(self):
        return list(self._modules_to_track)

    def set_modules_to_track(self, classes):
        self._modules_to_track = list(classes)

    def get_module_names_to_not_save(self):
        return list(self._module_names_to_not_save)

    def set_module_names_to_not_save(self, paths):
        self._module_names_to_not_save = list(paths)

    # Files and confirmation -------------------------------------------------

    def get_config_file(self):
        return self._config_file

    def set_config_file(self, path):
        self._config_file = path

    def get_run_config_path(self):
        return self._run_config_path

    def set_run_config_path(self, path):
        self._run_config_path = path

    def get_save_name(self):
        return self._save_name

    def set_save_name(self, name):
        self._save_name = name

    def get_configuration_confirmed(self):
        return self._configuration_confirmed

    def set_configuration_confirmed(self, flag):
        self._configuration_confirmed = bool(flag)

    def persist_config_outputs(self, overwrite_config_file=False):
        """Write the run settings and selection lists to the run config and,
        when asked, to the config file; other keys of those files are kept.

        A value that load_config_file would refuse (a forward function that
        is not one of the choices, a switch mode that is none of the four, a
        value of the wrong kind) raises an error naming the first file and
        the setting before any file is touched."""
        document = self._outputs()
        destinations = []
        if self._run_config_path:
            destinations.append(self._run_config_path)
        if overwrite_config_file and self._config_file and self._config_file not in destinations:
            destinations.append(self._config_file)
        if destinations:
            refusal = self._output_refusal(document)
            if refusal is not None:
                raise ValueError(f"{destinations[0]}: {refusal}; nothing was written")
        for path in destinations:
            _merge_json(path, document)

    def load_config_file(self, path=None):
        """Read back what persist_config_outputs wrote: the run settings, the
        selection lists and the confirmed flag.

        ``path`` defaults to the config file that is set. Returns False when
        there is nothing to read (no path, or no file yet, as on a first run)
        and True once the file is loaded. Keys this object does not know are
        ignored and stay in the file (the configuration module reads
        "module_settings" itself). A file that cannot be read, that is not a
        JSON object or that holds a value of the wrong kind raises an error
        naming the file, and nothing is changed."""
        if path is None:
            path = self._config_file
        if not path:
            return False
        document = _read_json_object(path, "nothing was loaded")
        if document is None:
            return False
        loaded = {}
        for name, sample in self._file_samples().items():
            if name in document:
                loaded[name] = self._loaded_value(path, name, document[name], sample)
        for name, value in loaded.items():
            self._set_setting(name, value)
        return True

    def _loaded_value(self, path, name, value, sample):
        """The value a file holds for a known key, in the kind of the setting;
        a value no screen could have set raises an error naming the file and
        the key."""
        expected = self._file_refusal(name, value, sample)
        if expected is not None:
            raise ValueError(f'{path}: "{name}" must be {expected}, not {_shown(value)}; nothing was loaded')
        if name == "nrv_forward_function":
            return _forward_function(value)
        if isinstance(sample, float):
            return float(value)
        return value

    def _file_refusal(self, name, value, sample):
        """What a file must hold for the key `name` when `value`, as read
        from JSON, cannot stand there; None when it can. The one rule for
        what the loader reads, the writer writes and the switch mode's
        setter takes."""
        if not _same_kind(value, sample):
            return _kind_name(sample)
        if name == "nrv_forward_function" and value not in _FORWARD_FUNCTION_NAMES:
            return _FORWARD_FUNCTION_CHOICES
        if name == "switch_mode" and value not in self._switch_modes():
            return self._switch_mode_choices()
        if isinstance(sample, float):
            try:
                float(value)
            except OverflowError:
                return "a number no larger than about 1.8e308"
        return None

    def _output_refusal(self, document):
        """Why load_config_file would refuse a file holding `document`, the
        outputs of this object, or None. Each value is judged as the file
        will hold it (a tuple as a list, say); a value that JSON cannot hold
        is left to the writer's own error."""
        samples = self._file_samples()
        for name, value in document.items():
            if name == "nrv_forward_function" and not isinstance(value, str):
                return f'"{name}" must be {_FORWARD_FUNCTION_CHOICES}, not {_described(value)}'
            try:
                written = json.loads(json.dumps(value, allow_nan=False))
            except (TypeError, ValueError, RecursionError):
                continue
            expected = self._file_refusal(name, written, samples[name])
            if expected is not None:
                return f'"{name}" must be {expected}, not {_shown(written)}'
        return None

    def _switch_modes(self):
        return [getattr(self, name) for name in _SWITCH_MODE_NAMES]

    def _switch_mode_choices(self):
        shown = [f"{name} ({getattr(self, name)!r})" for name in _SWITCH_MODE_NAMES]
        return "one of " + ", ".join(shown)

    def _outputs(self):
        outputs = {}
        for name in self._PERSISTED + self._SELECTION:
            value = self._setting(name)
            if name == "nrv_forward_function":
                # A choice is written as its name; anything else stays as it
                # is, for _output_refusal to refuse.
                chosen = _forward_function_name(value)
                value = value if chosen is None else chosen
            outputs[name] = value
        outputs["configuration_confirmed"] = self._configuration_confirmed
        return outputs

    def _file_samples(self):
        """Every key that load_config_file restores, with a value of the kind
        the file must hold there: the default of each run setting, a name for
        the forward function, a list of strings for a selection list."""
        defaults = NRVConfig()
        samples = {name: defaults._setting(name) for name in self._PERSISTED if name != "nrv_forward_function"}
        samples["nrv_forward_function"] = "sigmoid"
        samples.update((name, [""]) for name in self._SELECTION)
        samples["configuration_confirmed"] = False
        return samples

    def _setting(self, name):
        """A setting's value: through its getter, else its plain attribute."""
        getter = getattr(self, "get_" + name, None)
        return getter() if getter is not None else getattr(self, name)

    def _set_setting(self, name, value):
        setter = getattr(self, "set_" + name, None)
        if setter is not None:
            setter(value)
        else:
            setattr(self, name, value)

    # Run settings -----------------------------------------------------------

    def get_improvement_threshold(self):
        return self._improvement_threshold

    def set_improvement_threshold(self, value):
        self._improvement_threshold = value

    def get_max_dendrites(self):
        return self._max_dendrites

    def set_max_dendrites(self, value):
        self._max_dendrites = value

    def get_n_epochs_to_switch(self):
        return self._n_epochs_to_switch

    def set_n_epochs_to_switch(self, value):
        self._n_epochs_to_switch = value

    def get_history_lookback(self):
        return self._history_lookback

    def set_history_lookback(self, value):
        self._history_lookback = value

    def get_candidate_weight_init_multiplier(self):
        return self._candidate_weight_init_multiplier

    def set_candidate_weight_init_multiplier(self, value):
        self._candidate_weight_init_multiplier = value

    def get_learn_dendrites_live(self):
        return self._learn_dendrites_live

    def set_learn_dendrites_live(self, value):
        self._learn_dendrites_live = value

    def get_retain_all_dendrites(self):
        return self._retain_all_dendrites

    def set_retain_all_dendrites(self, value):
        self._retain_all_dendrites = value

    def get_verbose(self):
        return self._verbose

    def set_verbose(self, value):
        self._verbose = value

    def get_extra_verbose(self):
        return self._extra_verbose

    def set_extra_verbose(self, value):
        self._extra_verbose = value

    def get_input_dimensions(self):
        return self._input_dimensions

    def set_input_dimensions(self, value):
        self._input_dimensions = value

    def get_switch_mode(self):
        return self._switch_mode

    def set_switch_mode(self, value):
        """One of the four DOING_* values: what a configuration file can
        hold for the setting."""
        if self._file_refusal("switch_mode", value, self._file_samples()["switch_mode"]) is not None:
            raise ValueError(f'"switch_mode" must be {self._switch_mode_choices()}, not {_described(value)}')
        self._switch_mode = value

    def get_nrv_forward_function(self):
        if self._nrv_forward_function is None:
            return _tensor_library().sigmoid
        return self._nrv_forward_function

    def set_nrv_forward_function(self, value):
        """The tensor library's relu, tanh or sigmoid, or that name; None for
        the default. A name is kept as load_config_file gives it: the
        library's function of that name, or the bare name where the library
        cannot be imported (as the configuration module writes it then)."""
        if value is not None and _forward_function_name(value) is None:
            raise ValueError(
                f'"nrv_forward_function" must be {_FORWARD_FUNCTION_CHOICES} '
                f"(the tensor library's function or its name), not {_described(value)}"
            )
        if isinstance(value, str):
            value = _forward_function(value)
        self._nrv_forward_function = value

    def get_using_safe_tensors(self):
        """Read-only: decided by the toolkit's installation."""
        return True


def callable_config_repr(value):
    """Display text of a callable setting value."""
    name = getattr(value, "__name__", None)
    if name is None:
        return repr(value)
    module = getattr(value, "__module__", None)
    return f"{module}.{name}" if module else name


# How a kind of value is named in an error: alone, and as the items of a list.
_KIND_NAMES = {
    bool: ("true or false", "true/false values"),
    int: ("a whole number", "whole numbers"),
    float: ("a number", "numbers"),
    str: ("a string", "strings"),
}


def _kind_name(sample):
    if isinstance(sample, list):
        return "a list of " + _KIND_NAMES[type(sample[0])][1]
    return _KIND_NAMES[type(sample)][0]


def _same_kind(value, sample):
    """Whether a value read from a file may stand where `sample` stands: a
    bool only for a bool (a bool is an int too), any number for a float, the
    same kind otherwise, and each item of a list like the sample's first."""
    if isinstance(sample, bool) or isinstance(value, bool):
        return isinstance(sample, bool) and isinstance(value, bool)
    if isinstance(sample, float):
        return isinstance(value, (int, float))
    if isinstance(sample, list):
        return isinstance(value, list) and all(_same_kind(item, sample[0]) for item in value)
    return isinstance(value, type(sample))


# The forward functions the Run settings screen cycles through, and the four
# "switch_mode" values, by name: the only values a file may hold for them.
_FORWARD_FUNCTION_NAMES = ("relu", "tanh", "sigmoid")
_FORWARD_FUNCTION_CHOICES = "one of " + ", ".join(_FORWARD_FUNCTION_NAMES)
_SWITCH_MODE_NAMES = ("DOING_SWITCH_EVERY_TIME", "DOING_HISTORY", "DOING_FIXED_SWITCH", "DOING_NO_SWITCH")


def _shown(value):
    """A file's value as an error shows it: its JSON text, cut at 60 characters."""
    try:
        shown = json.dumps(value)
    except RecursionError:
        shown = "a deeply nested " + type(value).__name__
    return shown if len(shown) <= 60 else shown[:57] + "..."


def _described(value):
    """A value that a host gave, as an error shows it: a callable by its
    qualified name, anything else as Python writes it, cut at 60 characters."""
    shown = callable_config_repr(value) if callable(value) else repr(value)
    return shown if len(shown) <= 60 else shown[:57] + "..."


def _forward_function_name(value):
    """The forward-function name that `value` stands for: one of the names
    itself, or the tensor library's function of one (that very function, not
    another of the same name); None for anything else."""
    if isinstance(value, str):
        return value if value in _FORWARD_FUNCTION_NAMES else None
    try:
        library = _tensor_library()
    except ImportError:
        return None
    for name in _FORWARD_FUNCTION_NAMES:
        if value is getattr(library, name, None):
            return name
    return None


def _forward_function(name):
    """The tensor library's function of one of the forward-function names
    (None for any other name); the bare name when the library cannot be
    imported."""
    if name not in _FORWARD_FUNCTION_NAMES:
        return None
    try:
        library = _tensor_library()
    except ImportError:
        return name
    return getattr(library, name)


# The deepest nesting of arrays and objects a configuration file may hold.
# JSON is parsed recursively, one level of the stack per level of nesting: a
# fixed limit, far above what any settings file needs, keeps a deep file
# from exhausting the stack whatever recursion limit the host has set.
_MAX_JSON_DEPTH = 500

# What a depth scan keeps of the text outside strings: the brackets, whose
# steps it adds up (any other character steps by 0).
_ASCII_BUT_BRACKETS = {code: None for code in range(128) if chr(code) not in "[]{}"}
_BRACKET_STEPS = {"[": 1, "{": 1, "]": -1, "}": -1}


def _nested_deeper_than(text, limit):
    """Whether arrays and objects nest more than `limit` levels deep in JSON
    text, brackets inside strings not counted. Escaped backslashes and then
    escaped quotation marks are taken away first, so that every quotation
    mark left opens or closes a string. Time linear in the text's length."""
    unescaped = text.replace("\\\\", "").replace('\\"', "")
    brackets = "".join(unescaped.split('"')[::2]).translate(_ASCII_BUT_BRACKETS)
    if brackets.count("[") + brackets.count("{") <= limit:
        return False
    return max(itertools.accumulate(map(_BRACKET_STEPS.get, brackets, itertools.repeat(0)))) > limit


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number JSON allows")


def _finite_float(literal):
    number = float(literal)
    if math.isinf(number):
        raise ValueError(f"{literal} is too large for a number")
    return number


def _json_text(document, shown, outcome):
    """The text a writer puts in a file: indented JSON ending in a newline.
    A number that strict JSON cannot hold (NaN, an infinity) is refused with
    an error naming the file, before anything is written."""
    try:
        return json.dumps(document, indent=2, allow_nan=False) + "\n"
    except ValueError as error:
        raise ValueError(f"{shown} cannot hold the configuration ({error}); {outcome}") from error


def _read_json_object(path, outcome, shown=None):
    """The JSON object a file holds; None when there is no such file. A file
    that cannot be read or parsed, or that holds no object, raises an error
    naming it (as `shown`, when given) and saying `outcome`, and so does a
    node that is no regular file and no folder (a named pipe, a device),
    which is not opened. A file of blanks only holds an empty object."""
    shown = path if shown is None else shown
    # Looked at before it is opened: a named pipe would wait for a writer.
    kind = _special_kind(path)
    if kind is not None and kind != "a folder":
        raise OSError(f"{shown} is {kind}, not a regular file; {outcome}")
    try:
        with open(path) as handle:
            text = handle.read()
    except FileNotFoundError:
        return None
    except UnicodeDecodeError as error:
        raise ValueError(f"{shown} cannot be read as text ({error}); {outcome}") from error
    except OSError as error:
        if error.filename is not None:
            raise
        raise OSError(error.errno, error.strerror, shown) from error
    if _nested_deeper_than(text, _MAX_JSON_DEPTH):
        raise ValueError(
            f"{shown} is nested too deeply to be read (arrays and objects more than {_MAX_JSON_DEPTH} levels deep); "
            f"{outcome}"
        )
    try:
        strict = {"parse_constant": _refuse_constant, "parse_float": _finite_float}
        document = json.loads(text, **strict) if text.strip() else {}
    except ValueError as error:
        raise ValueError(f"{shown} does not hold valid JSON ({error}); {outcome}") from error
    except RecursionError as error:
        raise ValueError(f"{shown} is nested too deeply to be read; {outcome}") from error
    if not isinstance(document, dict):
        raise ValueError(f"{shown} does not hold a JSON object; {outcome}")
    return document


def _temporary_name(target, attempt):
    """The name of the new file that replaces `target` while it is written,
    beside it: a shortened base, the process and an attempt number."""
    directory, base = os.path.split(target)
    return os.path.join(directory, f".{base[:32]}.{os.getpid()}.{attempt}.tmp")


def _new_file_beside(target, mode, made=None, shown=None):
    """Create a new file beside `target`, under a short name that no other
    file has, with the permission bits `mode` (less the umask); return its
    path and its open descriptor.

    The name is added to the list `made`, when one is given, before the file
    is made, so that a caller can take it away whatever cuts the making
    short, an interrupt included. A folder that cannot take the new file
    raises an error naming `shown`, the destination, when given."""
    for attempt in itertools.count():
        temporary = _temporary_name(target, attempt)
        if made is not None:
            made.append(temporary)
        try:
            return temporary, os.open(temporary, os.O_CREAT | os.O_EXCL | os.O_WRONLY, mode)
        except FileExistsError:
            # Another file's name (a file this program left before, at most).
            if made is not None:
                made.remove(temporary)
            if attempt >= 1000:
                raise
        except OSError as error:
            if shown is None:
                raise
            raise OSError(error.errno, error.strerror, shown) from error


def _discard(path):
    """Remove a file this module made, while it still stands under the name
    it was made under. An interrupt meanwhile does not cut the removal short:
    it is raised once the file is gone."""
    interrupt = None
    while True:
        try:
            os.unlink(path)
        except KeyboardInterrupt as error:
            interrupt = error
            continue
        except OSError:
            pass  # gone already (moved into place), or not removable
        break
    if interrupt is not None:
        raise interrupt


def _special_kind(path):
    """What `path` is when it exists but is no regular file (a symbolic link
    is followed): "a folder", "a named pipe", ...; None for a regular file
    and for a path that does not exist or cannot be examined. Found without
    opening it: opening a named pipe waits for a writer."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    if stat.S_ISREG(mode):
        return None
    for test, kind in _SPECIAL_KINDS:
        if test(mode):
            return kind
    return "a special file"


_SPECIAL_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def _is_a_folder_error(path):
    return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)


def _keep_owner(handle, status):
    """Give a new file that replaces another the owner and the group of the
    replaced one (`status`), as far as the process may: root may give both,
    another user a group of its own. Where it may not, the new file stays
    the process's own, as any file it creates."""
    fchown = getattr(os, "fchown", None)
    own = os.fstat(handle)
    if fchown is None or (own.st_uid, own.st_gid) == (status.st_uid, status.st_gid):
        return
    try:
        fchown(handle, status.st_uid, status.st_gid)
        return
    except OSError:
        pass
    if own.st_gid != status.st_gid:
        try:
            fchown(handle, -1, status.st_gid)
        except OSError:
            pass


def config_file_refusal(path):
    """Why a configuration file (a config file or a run config) cannot be
    saved at `path`, or None when it can: the rule of the configuration
    module's file-name prompt, for a host that checks its files before the
    configuration run. A folder (a name that ends in a separator included),
    a node that is no regular file, a file that cannot be read as a JSON
    object, one that is read-only, one that the writers' rename could not
    replace (an append-only file, another user's file in a folder with the
    sticky bit, a file in an append-only folder), one whose folder cannot
    take the new file that replaces it, and a new path whose file or folders
    cannot be created are refused, each with its reason. Leaves no file or
    folder behind, also when it is interrupted; where something it made
    cannot be removed again, that is the reason it gives."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    kind = _special_kind(target)
    if kind == "a folder" or os.path.basename(target) in ("", ".", ".."):
        return "it is a folder, not a file"
    if os.path.exists(target):
        if kind is not None:
            return f"it is {kind}, not a regular file"
        try:
            _read_json_object(path, "", shown="it")
        except ValueError as error:
            return str(error).removesuffix("; ")
        except OSError as error:
            return str(error)
        if not os.access(target, os.W_OK):
            return "it is read-only"
        return _replacement_refusal(target)

    # A new file: create it and its missing folders as a save would, then
    # take all of them away again.
    missing = []
    folder = os.path.dirname(target)
    while folder and not os.path.exists(folder):
        missing.insert(0, folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    # Asked before anything is made: nothing made in an append-only folder
    # could be taken away again.
    folder = folder or "."
    if _append_only(folder, is_folder=True):
        if missing:
            return (
                f"{folder!r} is append-only (nothing in it can be removed), so the folder {missing[0]!r} "
                "cannot be made for this check and taken away again; make it first"
            )
        return _append_only_folder_refusal(folder)
    return _made_and_taken_away(lambda made: _probe_new(target, missing, made))


def _replacement_refusal(target):
    """Why the writers could not put a new file in the place of the existing
    file `target`, or None. Their rename decides: it removes the old file
    from its folder, and it moves their new file there."""
    folder = os.path.dirname(target) or "."
    try:
        status, folder_status = os.stat(target), os.stat(folder)
    except OSError as error:
        return str(error)
    if _append_only(target, is_folder=False):
        return "it is append-only, so a save cannot put a new file in its place"
    # In a folder with the sticky bit only the owner of a file, the owner of
    # the folder and root may take the file's name away.
    geteuid = getattr(os, "geteuid", None)
    if folder_status.st_mode & stat.S_ISVTX and geteuid is not None:
        if geteuid() not in (0, status.st_uid, folder_status.st_uid):
            return (
                f"it belongs to another user, and its folder {folder!r} has the sticky bit, "
                "so only the owner of the file or of the folder can replace it"
            )
    if _append_only(folder, is_folder=True):
        return _append_only_folder_refusal(folder)
    return _made_and_taken_away(lambda made: _probe_beside(target, made))


def _append_only_folder_refusal(folder):
    return (
        f"its folder {folder!r} is append-only (nothing in it can be renamed or removed), "
        "so a save cannot move its new file into place"
    )


# The append-only flags in a stat result's st_flags (BSD, macOS), and in the
# flags of Linux's FS_IOC_GETFLAGS request.
_APPEND_ONLY_STAT_FLAGS = stat.UF_APPEND | stat.SF_APPEND
_LINUX_APPEND_FL = 0x20


# The machines whose ioctl request numbers mark a read with bit 31 (Linux's
# generic encoding) and those that mark it with bit 30 (a direction field of
# three bits, or read and write the other way round).
_READ_AT_BIT_31 = ("aarch64", "amd64", "arm", "i386", "i486", "i586", "i686", "loongarch", "riscv", "s390", "x86_64")
_READ_AT_BIT_30 = ("alpha", "mips", "parisc", "ppc", "powerpc", "sparc")


def _linux_get_flags_request():
    """FS_IOC_GETFLAGS, that is _IOR('f', 1, long), or None on a machine not
    listed above (where a wrong number could name another request)."""
    machine = os.uname().machine
    if machine.startswith(_READ_AT_BIT_31):
        read = 1 << 31
    elif machine.startswith(_READ_AT_BIT_30):
        read = 1 << 30
    else:
        return None
    return read | struct.calcsize("l") << 16 | ord("f") << 8 | 1


def _append_only(path, is_folder):
    """Whether the file or folder at `path` is append-only (nothing in the
    folder can be renamed or removed, the file cannot be replaced), asked
    without making anything; None where the platform or the file system
    cannot tell."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    flags = getattr(status, "st_flags", None)
    if flags is not None:
        return bool(flags & _APPEND_ONLY_STAT_FLAGS)
    request = _linux_get_flags_request() if sys.platform.startswith("linux") else None
    if request is None:
        return None
    import fcntl

    mode = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | (os.O_DIRECTORY if is_folder else 0)
    try:
        handle = os.open(path, mode)
    except (OSError, ValueError):
        return None
    try:
        answer = fcntl.ioctl(handle, request, struct.pack("i", 0))
    except OSError:
        return None
    finally:
        os.close(handle)
    return bool(struct.unpack("i", answer)[0] & _LINUX_APPEND_FL)


def _probe_beside(target, made):
    """Make a new file beside the existing `target`, under the name the
    writers' temporary file would have (or the next free one), and close
    it; the refusal when its folder cannot take it."""
    for attempt in itertools.count():
        probe = _temporary_name(target, attempt)
        made.append((probe, False))
        try:
            handle = os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        except OSError as error:
            made.pop()  # nothing was made
            if isinstance(error, FileExistsError) and attempt < 1000:
                continue
            folder = os.path.dirname(target) or "."
            return f"its folder {folder!r} cannot take the new file that would replace it ({error.strerror})"
        os.close(handle)
        return None


def _probe_new(target, missing, made):
    """Make the `missing` folders and the new file `target` as a save would;
    the refusal when one of them cannot be made."""
    try:
        for each in missing:
            made.append((each, True))
            try:
                os.mkdir(each)
            except OSError as error:
                made.pop()  # nothing was made
                # "fresh/." and "fresh/.." are there once "fresh" is, as a
                # save's making of the folders finds them.
                if not isinstance(error, FileExistsError) or not os.path.isdir(each):
                    raise
        made.append((target, False))
        try:
            handle = os.open(target, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)
        except OSError:
            made.pop()
            raise
        os.close(handle)
    except OSError as error:
        return str(error)
    return None


# How often a removal that an interrupt cut short is tried again.
_REMOVAL_ATTEMPTS = 100


def _made_and_taken_away(make):
    """Run `make(made)`, which appends each file or folder it creates to
    `made`, as (path, is_folder), just before it creates it, and returns a
    refusal or None; then take everything in `made` away again, last first,
    on every way out. An interrupt (a KeyboardInterrupt, a signal handler's
    exception) or any other error is raised once that is done; an interrupt
    of a removal is kept in the same way and the removal tried again.
    Returns the reason why something made cannot be removed, else the
    refusal of `make`.

    Written for the interpreter's checks of signals, which come after each
    call and at the back of each loop: every one of them from the first
    creation to the last removal lies inside a `try` here."""
    made = []
    refusal = stuck = pending = None
    try:
        refusal = make(made)
    except BaseException as error:
        pending = error
    attempts = 0
    while made and attempts < _REMOVAL_ATTEMPTS:
        attempts += 1
        try:
            while made:
                reason = _take_away(*made[-1])
                stuck = stuck or reason
                made.pop()
        except BaseException as error:
            if pending is None:
                pending = error
    if pending is not None:
        raise pending
    return stuck or refusal


def _take_away(path, is_folder):
    """Remove a file or folder that a check made; the reason when it cannot
    be removed. A file is removed only while it is the empty regular file
    that the check made: an interrupt can come after the file was made and
    before the check knew."""
    try:
        if is_folder:
            os.rmdir(path)
        else:
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode) and status.st_size == 0:
                os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        if is_folder:
            return f"the folder {path!r} made for this check could not be removed again ({error.strerror})"
        folder = os.path.dirname(path) or "."
        return (
            f"its folder {folder!r} lets no file in it be removed ({error.strerror}), "
            f"so a save cannot move its new file into place; {path!r} was left there"
        )
    return None


def _merge_json(path, updates):
    """Update the top-level keys of a JSON object file, replacing it whole.

    The file is either left as it was or replaced by the complete new text:
    a file that cannot be read as a JSON object, or that the user made
    read-only, is refused with an error that names it, and so is a
    destination that is no regular file (a folder, a named pipe, a device),
    which is never opened. A new file gets the permissions of any new file;
    a replaced one keeps its own, and its owner and group where the process
    may give them. A number that strict JSON cannot hold is refused before
    anything is written."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    kind = _special_kind(target)
    if kind == "a folder":
        raise _is_a_folder_error(path)
    if kind is not None:
        raise OSError(f"{path} is {kind}, not a regular file; it was left as it was")
    document = {}
    if os.path.exists(target):
        document = _read_json_object(target, "it was left unchanged", shown=path) or {}
        if not os.access(target, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    document.update(updates)
    text = _json_text(document, path, "it was left unchanged")
    directory = os.path.dirname(target) or "."
    os.makedirs(directory, exist_ok=True)
    # A replaced file's content is never readable by more people than the
    # file itself, not even while the new text is written.
    existing = os.stat(target) if os.path.exists(target) else None
    mode = None if existing is None else existing.st_mode & 0o7777
    made = []  # the temporary file, from before it is made
    try:
        temporary, handle = _new_file_beside(target, 0o666 if mode is None else mode & 0o777, made, shown=path)
        with os.fdopen(handle, "w") as out:
            if existing is not None:
                _keep_owner(out.fileno(), existing)
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        # Once moved into place, the temporary file has no name of its own
        # left to remove.
        for name in made:
            _discard(name)
        raise


nvc = NRVConfig()
