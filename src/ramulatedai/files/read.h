// Reading a configuration file: the one reader of every configuration file
// the package reads (the stand-in's loader, the writers that merge into a
// file, the saved per-module settings, the checks).
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

// The deepest nesting of arrays and objects a configuration file may hold.
// The host's JSON parser recurses once per level: a fixed limit, far above
// what any settings file needs, keeps a deep file from exhausting the stack
// whatever recursion limit the host has set.
constexpr Py_ssize_t kMaxJsonDepth = 500;

// What stands at a path, as a reader finds it.
struct FileNode {
    py::object status;  // of what was opened (fstat), or of the node when it was not
    py::object data;    // the bytes of a regular file; empty for any other node
};

// The node at `path`, or nothing when there is no such file. A regular file
// is opened without blocking and read whole with the signals held; what was
// opened is examined on its descriptor, so that a named pipe put in its
// place meanwhile is never waited on nor read. A node that is no regular
// file at the look-up is not opened. Errors are the host's, naming the path.
std::optional<FileNode> read_node(py::handle path);

// The JSON object that the configuration file at `path` holds, or nothing
// when there is no such file; a file of blanks holds an empty object. Its
// bytes are decoded as a text-mode open decodes them. The JSON is strict:
// NaN, the infinities and a number too large for a float are refused, since
// nothing could write them back, and so is a file nested more than
// kMaxJsonDepth levels deep. A refusal is a ValueError (`not_an_object` for
// a JSON value that is no object) "<subject> does not hold valid JSON (...);
// <outcome>"; an object that gives one name twice, anywhere in the file, is
// refused as "<subject> gives the name "<name>" twice in one object, ...;
// <outcome>"; a node that is no regular file is refused by refuse_no_file.
std::optional<py::object> read_object(py::handle path, py::handle subject, py::handle outcome,
                                      PyObject *not_an_object = PyExc_ValueError);

}  // namespace rai::files
