// How the file layer's errors name files and tell what became of them.
#pragma once

#include <vector>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

// A file's name in every text of the package: the repr of its path, as the
// host's OSError gives it, so that a line feed, a control character or a
// lone surrogate in the name stays on one line, escaped.
py::str quoted_name(py::handle path);

// "<subject> <what>; <outcome>", or "<subject> <what>" without an outcome.
py::str reason_text(py::handle subject, py::handle what, py::handle outcome);

// Raise a new error of `type` with `message`, caused by `cause` when given.
[[noreturn]] void raise_error(PyObject *type, py::handle message, py::error_already_set *cause = nullptr);

// An OSError of a call made for the file at `path` (on a temporary beside
// it, or on a descriptor, which names nothing) as an error of `path`: the
// same number, so the same kind, with the call's error as its cause. An
// error that names `path` alone already, one without a number, and any
// other error come back as they are.
py::object error_of_file(py::error_already_set &failure, py::handle path);
[[noreturn]] void raise_as_error_of(py::error_already_set &failure, py::handle path);

// Close `fd` with the host's `os`. After an earlier failure its own failure
// is dropped, so that the earlier one is what is raised; else it is raised
// as an error of `path`.
void close_quietly(const py::object &os, py::handle fd);
void close_as_error_of(const py::object &os, py::handle fd, py::handle path);

// A new error of the kind of `failure` (or of the nearest kind that takes a
// message alone) with `message`, caused by `failure`; an OSError keeps its
// number.
py::object with_message(py::handle failure, py::handle message);

// "<name> was left behind (it could not be removed: <why>)".
py::str left_behind(py::handle path, const py::error_already_set &why);

// "<failure's text>; <words>; ...": an error made by with_message, or
// `failure` itself when there are no words.
py::object with_words(py::handle failure, const std::vector<py::str> &words);

// Raise `failure` again, its message followed by the words for what it left
// behind, when there are any (an interrupt goes on as it is).
[[noreturn]] void raise_with_left(py::error_already_set &failure, const std::vector<py::str> &left);

// Raise an exception instance as the pending host error.
[[noreturn]] void raise_object(py::handle error);

// The errno of a host OSError, or 0 when it has none.
int error_number(const py::error_already_set &e);

}  // namespace rai::files
