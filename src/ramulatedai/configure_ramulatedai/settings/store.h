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

// The paths that a save writes, in order: the run config when its path is
// set, then, with `overwrite_config_file`, the config file when it is set
// and another path text.
py::list save_destinations(bool overwrite_config_file);
// Whether the config file and the run config are one file: both set, and the
// same once `~`, relative paths and symbolic links are resolved.
bool config_file_is_run_config();

// The folders above `path` that do not exist yet, the outermost first: the
// ones a save to `path` makes.
py::list missing_folders(py::handle path);

// os.stat(path), or nothing for a path that does not exist or cannot be
// examined.
py::object status_of(py::handle path);

// The file a save to `path` writes: the file a symbolic link points at, so
// that the link stays.
py::object written_file(py::handle path);
// What `path` is when it exists but is no regular file ("a folder", "a named
// pipe", ...; a link is followed); nothing for a regular file and for a path
// that does not exist or cannot be examined. Found without opening it.
std::optional<const char *> special_kind(py::handle path);
// Replace the file at `path` (the file a link points at) with `content`, a
// str written as text or bytes written as they are, through a new file
// beside it that is moved into place once complete: the file is the old one
// or the new one, never a part, and nothing else is left beside it. The new
// file gets the permission bits, owner and group (as far as the process may
// give them) of `previous`, a stat result, when one is given, else of the
// file it replaces.
void replace_file(py::handle path, py::handle content, py::handle previous = py::handle());

// File access through the host: the module's `open` (the builtin unless the
// namespace rebinds it), text mode, the platform's default encoding; with an
// `opener` when one is given.
py::object open_file(py::handle path, const char *mode, py::handle opener = py::handle());
// Open, read the whole file in `mode` ("r" for text, "rb" for bytes),
// close; errors of the host propagate.
py::object read_whole(py::handle path, const char *mode);
// Open, parse the whole file as one JSON document with the module's `json`,
// close. Errors of the host propagate.
py::object read_json_document(py::handle path);

}  // namespace rai::cfg
