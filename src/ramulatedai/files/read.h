// Reading a configuration file: the one reader of every configuration file
// the package reads (the stand-in's loader, the writers that merge into a
// file, the saved per-module settings, the checks).
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace host = rai::host;

// The deepest nesting of arrays and objects a configuration file may hold.
// The host's JSON parser recurses once per level: a fixed limit, far above
// what any settings file needs, keeps a deep file from exhausting the stack
// whatever recursion limit the host has set.
constexpr Py_ssize_t kMaxJsonDepth = 500;

// The whole content of the file at `path`, as bytes, read with the signals
// held (the descriptor is closed whatever arrives). No look first: an error
// of the host (the file is gone, it cannot be opened) propagates, naming the
// path.
py::bytes read_file(py::handle path);

// The JSON object that the configuration file at `path` holds, or nothing
// when there is no such file. Its bytes are decoded as a text-mode open
// decodes them (the platform's default encoding, universal line ends). The
// JSON is strict: NaN and the infinities are refused, and so is a number
// too large for a float (nothing could write either back); so is a file
// nested more than kMaxJsonDepth levels deep, before it is parsed. A file of
// blanks holds an empty object. A file that is no regular file is not
// opened (refuse_no_file). A refused file raises a ValueError (or
// `not_an_object` for a JSON value that is no object) "<subject> does not
// hold valid JSON (...); <outcome>"; an error of the system, the host's
// OSError naming the path.
std::optional<py::object> read_object(py::handle path, py::handle subject, py::handle outcome,
                                      PyObject *not_an_object = PyExc_ValueError);

}  // namespace rai::files
