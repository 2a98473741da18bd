// Checking a destination before the user's choices are at stake: the check
// of the save step's file-name prompt and of a host that checks its files
// before the configuration run.
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace host = rai::host;

// Why a configuration file cannot be saved at `path`, or nothing when it
// can: a folder (a name that ends in a separator, "." and ".." included), a
// named pipe, a device or a socket, a file that cannot be read as a JSON
// object, one that is read-only, one mounted on its own (a bind mount), one
// that the writer's rename could not replace (an append-only file, another
// user's file in a folder with the sticky bit, a file in an append-only
// folder), one whose folder cannot take the new file that replaces it, a
// path whose file or folders cannot be created, and a path whose look-up
// fails for any reason but "no such file". What the writer would do is
// tried: a new file beside an existing one, or the missing folders and the
// new file itself, each made and taken away again with the signals held, so
// that nothing is left behind whatever arrives meanwhile; where something
// made cannot be removed again, that is the reason given, naming it.
std::optional<py::str> refusal(py::handle path);

}  // namespace rai::files
