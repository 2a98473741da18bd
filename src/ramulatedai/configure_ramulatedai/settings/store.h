// Saved per-module settings: loading them from the configuration files,
// merging this run's edits into them, and the save target shown to the user.
// The files themselves are read, checked and written by the package's file
// layer, ramulatedai._files.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object load_existing_module_settings();
py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file);
py::object _config_target_path();

// The package's file layer, ramulatedai._files: one module for every surface,
// so one place where a test stands in for its system calls.
py::object file_layer();
// A file's name as every message of the package gives it (the file layer's
// `named`).
py::str named_file(py::handle path);

// The paths that a save writes, in order: the run config when its path is
// set, then, with `overwrite_config_file`, the config file when it is set
// and another path text.
py::list save_destinations(bool overwrite_config_file);
// Whether the config file and the run config are one file: both set, and the
// same once `~`, relative paths and symbolic links are resolved.
bool config_file_is_run_config();

}  // namespace rai::cfg
