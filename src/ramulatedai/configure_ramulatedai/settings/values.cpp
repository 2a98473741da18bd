/*
 * Reads, writes, parses and formats the values of settings on the object that python::nvc()
 * returns. Reading tries a get_<name> method and then a non-callable attribute of that name, and
 * it yields the "<unavailable>" text when neither works. Writing follows the same order with
 * set_<name>. parse_value_from_text turns user text into the kind of a sample value.
 * format_setting_value cuts display text to a fixed length. get_all_global_parameters reads every
 * setting in the description data except the runtime-only ones.
 */
#include "values.h"

#include <cmath>
#include <optional>
#include <string>

#include "descriptions.h"

namespace rai::cfg {

namespace {

// Longer text is cut to 137 characters plus "...", 140 in all.
constexpr Py_ssize_t kDisplayLimit = 140;

// The host's limit on the digits of a whole number it converts from text
// (0: none; an interpreter without the limit has none).
py::object max_converted_digits() {
    // An interpreter without the function reports 0, which the callers treat as no limit.
    std::optional<py::object> limit = python::getattr_opt(python::ns("sys"), "get_int_max_str_digits");
    return limit ? (*limit)() : py::object(py::int_(0));
}

// A whole number written in decimal digits (a sign, digits, underscores
// between them) whose digits pass the host's limit: the one conversion
// error that says nothing about the way it is written.
bool has_more_digits_than_converted(py::handle stripped) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(stripped.ptr());
    Py_ssize_t i = 0, digits = 0;
    // One leading sign is skipped before the digits are counted; for example, "-1_000" counts 4
    // digits.
    if (n > 0 &&
        (PyUnicode_READ_CHAR(stripped.ptr(), 0) == '-' || PyUnicode_READ_CHAR(stripped.ptr(), 0) == '+'))
        ++i;
    for (; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(stripped.ptr(), i);
        if (Py_UNICODE_ISDECIMAL(c))
            ++digits;
        else if (c != '_')
            return false;
    }
    const Py_ssize_t limit = py::cast<Py_ssize_t>(max_converted_digits());
    // For example, with a limit of 4300 a text of 5000 digits returns true.
    return limit > 0 && digits > limit;
}

// Presence test of a plain attribute: any error of the Exception family while
// reading it counts as absent.
bool has_attribute(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    // An error outside Exception is left pending and propagates.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// A plain attribute named like the setting whose value is not callable.
bool has_plain_value(py::handle nvc, py::handle name) {
    return has_attribute(nvc, name) && !python::callable(nvc.attr(name));
}

py::object prefixed(const char *prefix, py::handle setting_name) {
    return py::str(prefix) + py::reinterpret_borrow<py::object>(setting_name);
}

bool text_in(py::handle text, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0) return true;
    return false;
}

}  // namespace

py::str unavailable_text() { return py::str("<unavailable>"); }

py::object read_setting(py::handle config, py::object setting_name) {
    py::object getter = python::getattr_or_none(config, prefixed("get_", setting_name));
    if (!python::is_none(getter)) {
        try {
            // Any Exception raised by a getter becomes the unavailable text, so one broken setting
            // does not stop a full listing.
            return getter();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return unavailable_text();
        }
    }
    if (has_plain_value(config, setting_name)) return config.attr(setting_name);
    return unavailable_text();
}

py::object get_global_setting_value(py::object setting_name) {
    return read_setting(python::nvc(), std::move(setting_name));
}

py::object apply_setting_value(py::object setting_name, py::object value) {
    py::object setter = python::getattr_or_none(python::nvc(), prefixed("set_", setting_name));
    if (!python::is_none(setter)) {
        // Unlike a read, errors raised by a setter propagate to the caller.
        setter(value);
        return py::make_tuple(true, "");
    }
    py::object nvc = python::nvc();
    // A callable attribute is never overwritten; such a setting falls through to the not-editable
    // tuple.
    if (has_plain_value(nvc, setting_name)) {
        if (PyObject_SetAttr(nvc.ptr(), setting_name.ptr(), value.ptr()) != 0) throw py::error_already_set();
        return py::make_tuple(true, "");
    }
    return py::make_tuple(false,
                          py::str("Setting ") + python::str(setting_name) + py::str(" is not editable."));
}

py::object parse_value_from_text(py::object text, py::object sample_value) {
    // bool comes before the int branch, since PyLong_Check also accepts a bool.
    if (python::is_bool(sample_value)) {
        py::object word = text.attr("strip")().attr("lower")();
        // strip and lower of an object that is not a string may return something else, which falls
        // through to the error.
        if (PyUnicode_Check(word.ptr())) {
            if (text_in(word, {"1", "true", "t", "yes", "y", "on"})) return py::bool_(true);
            if (text_in(word, {"0", "false", "f", "no", "n", "off"})) return py::bool_(false);
        }
        python::raise(PyExc_ValueError, "Expected boolean value (true/false).");
    }
    if (PyLong_Check(sample_value.ptr())) {
        py::object stripped = text.attr("strip")();
        // For example, "12" gives 12, while "1.5" fails and, with a sample of 8, is refused with
        // "a whole number is wanted, such as 8".
        PyObject *number = PyNumber_Long(stripped.ptr());
        if (number != nullptr) return py::reinterpret_steal<py::object>(number);
        // Only a ValueError is turned into a message; other conversion errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        if (has_more_digits_than_converted(stripped))
            python::raise(PyExc_ValueError, "the number is too long: a whole number of at most " +
                                                python::str(max_converted_digits()).cast<std::string>() +
                                                " digits is wanted");
        python::raise(PyExc_ValueError,
                      "a whole number is wanted, such as " + python::str(sample_value).cast<std::string>());
    }
    if (PyFloat_Check(sample_value.ptr())) {
        py::object stripped = text.attr("strip")();
        // Float text such as "1e-3" and "inf" converts here; the finiteness check below rejects
        // the infinities and NaN.
        PyObject *number = PyNumber_Float(stripped.ptr());
        if (number == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            python::raise(PyExc_ValueError, "a number is wanted, such as 0.5 or 1e-3");
        }
        // NaN and the infinities convert, but no setting can use them and
        // a JSON file cannot hold them.
        if (!std::isfinite(PyFloat_AsDouble(number)))
            python::raise(PyExc_ValueError, "a finite number is wanted, such as 0.5 or 1e-3");
        return python::steal(number);
    }
    // Samples of any other kind, strings and lists included, get the text back unchanged.
    return text;
}

py::object format_setting_value(py::object value) {
    if (python::is_none(value)) return py::str("None");
    // Callable values are shown through GNR.callable_config_repr rather than str.
    py::object text = python::callable(value) ? python::ns("GNR").attr("callable_config_repr")(value)
                                              : py::object(python::str(value));
    if (PyUnicode_Check(text.ptr())) {
        // For example, a 200-character text comes back as its first 137 characters plus "...".
        if (PyUnicode_GetLength(text.ptr()) <= kDisplayLimit) return text;
        PyObject *head = PyUnicode_Substring(text.ptr(), 0, kDisplayLimit - 3);
        if (head == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(head) + py::str("...");
    }
    // A repr hook that gave something other than text: measured and cut the
    // host's way, so its own errors surface.
    if (python::len(text) <= kDisplayLimit) return text;
    return py::object(text[py::slice(0, kDisplayLimit - 3, 1)]) + py::str("...");
}

py::object get_all_global_parameters() {
    py::object data = load_description_data();
    py::object order = map_get(data, py::str("bucket_order"), py::list());
    py::object by_bucket = map_get(data, py::str("settings_by_bucket"), py::dict());
    py::object runtime_only = python::ns("RUNTIME_ONLY_CONFIG_KEYS");
    py::dict values;
    py::list empty;
    for (py::handle bucket : order) {
        py::object names = map_get(by_bucket, bucket, empty);
        for (py::handle name : names) {
            int skip = PySequence_Contains(runtime_only.ptr(), name.ptr());
            if (skip < 0) throw py::error_already_set();
            // Runtime-only names are left out of the result entirely, not stored as unavailable.
            if (skip == 1) continue;
            // A name listed under two buckets is read twice and keeps the later value.
            values[name] = get_global_setting_value(py::reinterpret_borrow<py::object>(name));
        }
    }
    return std::move(values);
}

}  // namespace rai::cfg
