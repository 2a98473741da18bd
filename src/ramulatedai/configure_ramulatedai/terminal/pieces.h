// Building screen lines from pieces: each piece is plain text or one styled
// span, and a line is its pieces concatenated with nothing between them.
#pragma once

#include <initializer_list>
#include <string>

#include "../../_py/py.h"

namespace rai::cfg::pieces {

namespace py = pybind11;

// Concatenate text pieces into one new string with a single allocation. Every
// piece must already be a str (a non-text piece raises the host's TypeError,
// as `+` on text would).
inline py::str join(std::initializer_list<py::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    for (py::handle part : parts) {
        if (!PyUnicode_Check(part.ptr())) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(part.ptr())->tp_name);
            throw py::error_already_set();
        }
        length += PyUnicode_GET_LENGTH(part.ptr());
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(part.ptr());
        if (m > maxchar) maxchar = m;
    }
    PyObject *out = PyUnicode_New(length, maxchar);
    if (out == nullptr) throw py::error_already_set();
    Py_ssize_t at = 0;
    for (py::handle part : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (n > 0 && PyUnicode_CopyCharacters(out, at, part.ptr(), 0, n) < 0) {
            Py_DECREF(out);
            throw py::error_already_set();
        }
        at += n;
    }
    return py::reinterpret_steal<py::str>(out);
}

// A run of n blanks (none for n <= 0).
inline py::str spaces(Py_ssize_t n) { return py::str(std::string(n > 0 ? static_cast<size_t>(n) : 0, ' ')); }

// `text` repeated n times (none for n <= 0), as the host's str * int.
inline py::str repeat(const char *text, Py_ssize_t n) {
    std::string out;
    for (Py_ssize_t i = 0; i < n; ++i) out += text;
    return py::str(out);
}

// The decimal (text) form of a value, as the host's str() gives it.
inline py::str text_of(py::handle value) { return rai::host::str(value); }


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
