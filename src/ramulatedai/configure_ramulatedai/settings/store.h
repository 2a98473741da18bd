// Saved per-module settings: loading them from the configuration files,
// merging this run's edits into them, and the save target shown to the user.
#pragma once

#include <optional>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object load_existing_module_settings();
py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file);
py::object _config_target_path();

// Why a file named at the save step's prompt cannot take the configuration,
// or nothing when it can: a folder (a name that ends in a separator
// included), a named pipe or a device, a file that holds no JSON object, one
// that is read-only, one that the writers' rename could not replace (an
// append-only file, another user's file in a folder with the sticky bit, a
// file in an append-only folder), one whose folder cannot take the new file
// that replaces it, a path that cannot be created. Leaves no file or folder
// behind, also when an interrupt cuts it short (the interrupt is raised once
// everything is taken away); where something it made cannot be removed
// again, that is the reason it gives. The globals stand-in's
// config_file_refusal applies the same rule for a host, with the same
// reasons.
std::optional<py::str> config_file_refusal(py::handle path);

// File access through the host: the module's `open` (the builtin unless the
// namespace rebinds it), text mode, the platform's default encoding; with an
// `opener` when one is given.
py::object open_file(py::handle path, const char *mode, py::handle opener = py::handle());
// Open, parse the whole file as one JSON document with the module's `json`,
// close. Errors of the host propagate.
py::object read_json_document(py::handle path);

}  // namespace rai::cfg
