// The host's own forms of the values a screen line is built from: their
// text, their equality and sign, and runs of a repeated mark.
#pragma once

#include <initializer_list>
#include <string>

#include "../../_py/py.h"

namespace rai::cfg::pieces {

namespace py = pybind11;
namespace python = rai::python;

using python::join;

// `text` repeated n times (none for n <= 0), as the host's str * int.
inline py::str repeat(const char *text, Py_ssize_t n) {
    std::string out;
    for (Py_ssize_t i = 0; i < n; ++i) out += text;
    return py::str(out);
}

// The decimal (text) form of a value, as the host's str() gives it.
inline py::str text_of(py::handle value) { return rai::python::str(value); }

// a == b by the host's equality.
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// value > 0 by the host's comparison.
inline bool positive(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) return overflow > 0;
        return v > 0;
    }
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace rai::cfg::pieces
