// How the file layer's errors name files and tell what became of them.
#pragma once

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace host = rai::host;

// The name of a file in every error text of the package: the repr of its
// path, as the host's OSError gives it, so that a control character or a
// lone surrogate in the name appears escaped. The file itself is opened and
// saved under its own name.
py::str named(py::handle path);

// "<subject> <what>; <outcome>", or "<subject> <what>" without an outcome:
// a reason about a file (the subject: its name, or "it" where the file is
// known), and what the caller did or did not do because of it.
py::str about(py::handle subject, py::handle what, py::handle outcome);

// Raise a new error of `type` with `message`, caused by `cause` when given.
[[noreturn]] void raise_error(PyObject *type, py::handle message, py::error_already_set *cause = nullptr);

// An OSError of a system call made for the file at `path` (the call named a
// temporary beside it, or nothing), told as an error of `path`: the same
// number (so the same kind, PermissionError for EACCES), the call's error as
// its cause. An error that already names `path` alone, one without a
// number, and any other error come back as they are.
py::object naming(py::error_already_set &failure, py::handle path);
// Raise `failure` told as an error of `path` (naming).
[[noreturn]] void raise_naming(py::error_already_set &failure, py::handle path);

// A new error of the kind of `failure` (or of the nearest kind that takes a
// message alone) with `message`, caused by `failure`; an OSError keeps its
// number.
py::object retold(py::handle failure, py::handle message);

// The words for something made for a save or a check that could not be
// removed again: "<name> was left behind (it could not be removed: <why>)".
py::str left_behind(py::handle path, const py::error_already_set &why);

// Raise an error object (an exception instance) as the pending host error.
[[noreturn]] void raise_object(py::handle error);

// The errno of a host OSError, or 0 when it has none.
int error_number(const py::error_already_set &e);

}  // namespace rai::files
