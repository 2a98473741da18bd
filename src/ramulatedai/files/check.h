// Checking a destination before the user's choices are at stake: the check
// of the save step's file-name prompt and of a host that checks its files
// before the configuration run.
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

// Why a configuration file cannot be saved at `path`, in one line, or
// nothing when it can. The check does what the writer would (a new file
// beside an existing one; the missing folders and a new file under a
// temporary name), with the signals held, and takes it all away again, so
// that it finds what the writer would meet; where something it made cannot
// be removed, that is the reason, naming it. A failure of the system
// anywhere in the check is the reason too.
std::optional<py::str> refusal(py::handle path);

}  // namespace rai::files
