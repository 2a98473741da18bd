/*
 * Reads a setting's default out of the "Default: " phrase in its description text and tells
 * whether a current value departs from it. described_default gets the description from the
 * description record, takes the text after the last marker, and trims trailing whitespace and one
 * closing full stop. differs_from_default compares differently by kind. A flag or number is
 * compared with that text parsed as the value's kind. Any other value is compared by its display
 * text from format_run_setting_value.
 */
#include "defaults.h"

#include "descriptions.h"
#include "enums.h"
#include "values.h"

namespace rai::cfg {

std::optional<py::str> described_default(py::handle setting_name) {
    py::object description = get_setting_description(py::reinterpret_borrow<py::object>(setting_name));
    if (!PyUnicode_Check(description.ptr())) return std::nullopt;
    const py::str marker("Default: ");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(description.ptr());
    // A direction of -1 searches from the end, so the last marker wins. A result of -2 means the
    // host raised; -1 means no marker.
    const Py_ssize_t at = PyUnicode_Find(description.ptr(), marker.ptr(), 0, n, -1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return std::nullopt;
    // For the description "Decay rate. Default: 5. " the rest is "5. ". rstrip gives "5.", and the
    // full stop check below leaves "5".
    py::str rest = python::substring(description, at + python::len(marker), n);
    rest = py::str(rest.attr("rstrip")());
    const Py_ssize_t length = python::len(rest);
    // Only one trailing full stop goes, so "1.5." becomes "1.5".
    if (length > 0 && PyUnicode_READ_CHAR(rest.ptr(), length - 1) == '.')
        rest = python::substring(rest, 0, length - 1);
    if (python::len(rest) == 0) return std::nullopt;
    return rest;
}

bool differs_from_default(py::handle setting_name, py::handle value) {
    std::optional<py::str> named = described_default(setting_name);
    if (!named) return false;
    py::object name = py::reinterpret_borrow<py::object>(setting_name);
    py::object held = py::reinterpret_borrow<py::object>(value);
    const bool number = PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (number) {
        py::object default_value;
        try {
            // Parsing depends on the held value's kind. A ValueError means the named default is
            // unreadable, which counts as no difference.
            default_value = parse_value_from_text(*named, held);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
        return !held.equal(default_value);
    }
    // Comparing display text lets an enum value, such as a switch mode, match a default written by
    // its option name.
    return !py::str(format_run_setting_value(name, held)).equal(*named);
}

}  // namespace rai::cfg
