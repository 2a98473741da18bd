#include "values.h"

#include <cmath>

#include "descriptions.h"

namespace rai::cfg {

namespace {

constexpr Py_ssize_t kDisplayLimit = 140;

// Presence test of a plain attribute: any error of the Exception family while
// reading it counts as absent.
bool has_attribute(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// A plain attribute named like the setting whose value is not callable.
bool has_plain_value(py::handle nvc, py::handle name) {
    return has_attribute(nvc, name) && !host::callable(nvc.attr(name));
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
    py::object getter = host::getattr_or_none(config, prefixed("get_", setting_name));
    if (!host::is_none(getter)) {
        try {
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
    return read_setting(host::nvc(), std::move(setting_name));
}

py::object apply_setting_value(py::object setting_name, py::object value) {
    py::object setter = host::getattr_or_none(host::nvc(), prefixed("set_", setting_name));
    if (!host::is_none(setter)) {
        setter(value);
        return py::make_tuple(true, "");
    }
    py::object nvc = host::nvc();
    if (has_plain_value(nvc, setting_name)) {
        if (PyObject_SetAttr(nvc.ptr(), setting_name.ptr(), value.ptr()) != 0) throw py::error_already_set();
        return py::make_tuple(true, "");
    }
    return py::make_tuple(false,
                          py::str("Setting ") + host::str(setting_name) + py::str(" is not editable."));
}

py::object parse_value_from_text(py::object text, py::object sample_value) {
    if (host::is_bool(sample_value)) {
        py::object word = text.attr("strip")().attr("lower")();
        if (PyUnicode_Check(word.ptr())) {
            if (text_in(word, {"1", "true", "t", "yes", "y", "on"})) return py::bool_(true);
            if (text_in(word, {"0", "false", "f", "no", "n", "off"})) return py::bool_(false);
        }
        host::raise(PyExc_ValueError, "Expected boolean value (true/false).");
    }
    if (PyLong_Check(sample_value.ptr())) {
        PyObject *number = PyNumber_Long(text.attr("strip")().ptr());
        if (number == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
    }
    if (PyFloat_Check(sample_value.ptr())) {
        py::object stripped = text.attr("strip")();
        py::object number = host::steal(PyNumber_Float(stripped.ptr()));
        // NaN and the infinities convert, but no setting can use them and
        // a JSON file cannot hold them.
        if (!std::isfinite(PyFloat_AsDouble(number.ptr())))
            host::raise(PyExc_ValueError, "not a finite number: " + py::repr(stripped).cast<std::string>());
        return number;
    }
    return text;
}

py::object format_setting_value(py::object value) {
    if (host::is_none(value)) return py::str("None");
    py::object text = host::callable(value) ? host::ns("GNR").attr("callable_config_repr")(value)
                                            : py::object(host::str(value));
    if (PyUnicode_Check(text.ptr())) {
        if (PyUnicode_GetLength(text.ptr()) <= kDisplayLimit) return text;
        PyObject *head = PyUnicode_Substring(text.ptr(), 0, kDisplayLimit - 3);
        if (head == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(head) + py::str("...");
    }
    // A repr hook that gave something other than text: measured and cut the
    // host's way, so its own errors surface.
    if (host::len(text) <= kDisplayLimit) return text;
    return py::object(text[py::slice(0, kDisplayLimit - 3, 1)]) + py::str("...");
}

py::object get_all_global_parameters() {
    py::object data = load_description_data();
    py::object order = map_get(data, py::str("bucket_order"), py::list());
    py::object by_bucket = map_get(data, py::str("settings_by_bucket"), py::dict());
    py::object runtime_only = host::ns("RUNTIME_ONLY_CONFIG_KEYS");
    py::dict values;
    py::list empty;
    for (py::handle bucket : order) {
        py::object names = map_get(by_bucket, bucket, empty);
        for (py::handle name : names) {
            int skip = PySequence_Contains(runtime_only.ptr(), name.ptr());
            if (skip < 0) throw py::error_already_set();
            if (skip == 1) continue;
            values[name] = get_global_setting_value(py::reinterpret_borrow<py::object>(name));
        }
    }
    return std::move(values);
}

}  // namespace rai::cfg
