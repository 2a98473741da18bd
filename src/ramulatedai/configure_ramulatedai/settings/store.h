// Saved per-module settings: loading them from the configuration files,
// merging this run's edits into them, and the save target shown to the user.
// The files themselves are read, checked and written by the package's file
// layer, ramulatedai._files.
#pragma once

#include <optional>
#include <string>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object load_existing_module_settings();
py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file);
py::object _config_target_path();

// The package's file layer, ramulatedai._files: one module for every
// surface, so one place where a test stands in for its system calls.
py::object file_layer();
// A file's name as every message of the package gives it.
py::str named_file(py::handle path);

// What a saved per-module value of a setting must be when `value` cannot
// stand there ("a whole number", "one of relu, tanh, sigmoid"), or nothing:
// the kind of the run-wide value, as the Overrides overlay edits it, and an
// enum setting's options. A setting that cannot be overridden per module is
// not judged.
std::optional<std::string> override_value_refusal(py::handle setting_name, py::handle value);

// Why the "module_settings" of a configuration file's document cannot be
// read as saved per-module settings ("module_settings"[".fc"] must be an
// object of settings, not 5), or nothing: an object of scopes, each an
// object of settings, each value as override_value_refusal allows.
std::optional<py::str> module_settings_refusal(py::handle document);

// The "module_settings" of a configuration file's document (an empty map
// without the key); a refusal is a ValueError "<file>: <refusal>;
// <outcome>", so that nothing the file holds is dropped unread.
py::dict saved_module_settings(py::handle path, py::handle document, const char *outcome);

// The paths that a save writes, in order: the run config when its path is
// set, then, with `overwrite_config_file`, the config file when it is set
// and another file.
py::list save_destinations(bool overwrite_config_file);
// The file layer's one rule of sameness.
bool same_file(py::handle a, py::handle b);
// Merge this run's per-module settings (a ModuleSettings) into a
// configuration document (a dict) in place: each setting set in this run
// replaces the saved one in its place or follows the saved ones, each
// setting put back is removed, and a scope left empty by that goes. The rest
// of the document is left as it is. True when that changes what it holds.
bool merge_module_settings(py::dict &document, py::handle module_settings_overrides);
// Whether merging them would change what the file at `path` holds; a file
// that cannot be read as a JSON object counts as changed.
bool merge_would_change(py::handle path, py::handle module_settings_overrides);

// Whether the config file and the run config are both set and one file.
bool config_file_is_run_config();

}  // namespace rai::cfg
