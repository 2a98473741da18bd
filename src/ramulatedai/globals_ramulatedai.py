"""Stand-in for the toolkit's globals module.

The real toolkit owns this module; the two extension modules only rely on the
configuration object ``nvc`` and a few module-level names. This stand-in keeps
every value in plain attributes behind ``get_<name>`` / ``set_<name>``
accessors, so that a host program or a test can set a run up exactly.
"""

import json

from . import _files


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
        self._last_persisted_files = []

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
        if overwrite_config_file and self._config_file:
            if not any(_files.same_file(self._config_file, path) for path in destinations):
                destinations.append(self._config_file)
        if destinations:
            refusal = self._output_refusal(document)
            if refusal is not None:
                raise ValueError(f"{_files.quoted_name(destinations[0])}: {refusal}; nothing was written")
        self._last_persisted_files = []
        for path in destinations:
            _merge_json(path, document)
            self._last_persisted_files.append(path)

    def get_last_persisted_files(self):
        """The files that the last persist_config_outputs wrote, in order."""
        return list(self._last_persisted_files)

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
        document = _files.read_object(path, "nothing was loaded")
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
            raise ValueError(f'{_files.quoted_name(path)}: "{name}" must be {expected}, not {_shown(value)}; nothing was loaded')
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


# What a writer that refuses a destination did to it.
_LEFT_UNCHANGED = "it was left unchanged"


def config_file_refusal(path):
    """Why a configuration file (a config file or a run config) cannot be
    saved at `path`, or None when it can: the rule of the configuration
    module's file-name prompt, for a host that checks its files before the
    configuration run. A folder (a name that ends in a separator included),
    a node that is no regular file, a file that cannot be read as a JSON
    object, one that is read-only, one mounted on its own (a bind mount),
    one that a save's rename could not replace (an append-only file, another
    user's file in a folder with the sticky bit, a file in an append-only
    folder), one whose folder cannot take the new file that replaces it, a
    new path whose file or folders cannot be created, and a path whose
    look-up fails for any reason but "no such file" are refused, each with
    its reason. Leaves no file or folder behind, also when it is
    interrupted; where something it made cannot be removed again, that is
    the reason it gives."""
    return _files.refusal(path)


def _merge_json(path, updates):
    """Update the top-level keys of a JSON object file, replacing it whole.

    The file is either left as it was or replaced by the complete new text:
    a file that cannot be read as a JSON object, or that the user made
    read-only, is refused with an error that names it, and so is a
    destination that is no regular file (a folder, a named pipe, a device),
    which is never opened. A new file gets the permissions of any new file;
    a replaced one keeps its own, and its owner and group where the process
    may give them. A number that strict JSON cannot hold is refused before
    anything is written. The read and the write are one step against every
    other writer of the package's file layer, in this process or another."""

    def merged(document):
        document = {} if document is None else document
        document.update(updates)
        return document

    _files.update_json(path, merged, _LEFT_UNCHANGED)


nvc = NRVConfig()
