/*
 * Handles the two enum-like settings, switch_mode and nrv_forward_function. get_enum_options gives
 * their ordered options: switch modes from attributes of python::nvc(), forward functions as a
 * copy of FORWARD_FUNCTION_NAMES. format_run_setting_value shows a value by its option name.
 * cycle_enum_setting steps to the next option in that order and hands it to apply_setting_value.
 * Any other setting has no options and falls back to generic formatting.
 */
#include "enums.h"

#include "values.h"

namespace rai::cfg {

namespace {

bool named(py::handle setting_name, const char *expected) {
    // The comparison is by equality, not identity. An error raised by a custom comparison
    // propagates.
    int equal = PyObject_RichCompareBool(setting_name.ptr(), py::str(expected).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Position of the first option equal to value, -1 when none is.
Py_ssize_t position(const py::list &options, py::handle value) {
    Py_ssize_t n = PyList_GET_SIZE(options.ptr());
    // A linear scan returns the first equal option, so duplicates after it are never reported.
    for (Py_ssize_t i = 0; i < n; ++i) {
        int equal = PyObject_RichCompareBool(PyList_GET_ITEM(options.ptr(), i), value.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal == 1) return i;
    }
    return -1;
}

py::object name_attribute(py::handle value) {
    auto name = python::getattr_opt(value, "__name__");
    return name ? *name : py::object(py::none());
}

// The option name a forward-function value stands for: a function by its
// __name__; a bare option name (what the cycle stores without the tensor
// library) by itself.
py::object forward_function_name(py::handle value) {
    py::object name = name_attribute(value);
    // Only a text value without __name__ stands for itself. Anything else without a name yields
    // None.
    if (python::is_none(name) && PyUnicode_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    return name;
}

}  // namespace

py::object _switch_mode_values() {
    py::object nvc = python::nvc();
    py::list values;
    // This order is the cycle order. A switch mode's position here also indexes SWITCH_MODE_NAMES.
    for (const char *name :
         {"DOING_SWITCH_EVERY_TIME", "DOING_HISTORY", "DOING_FIXED_SWITCH", "DOING_NO_SWITCH"})
        values.append(nvc.attr(name));
    return std::move(values);
}

py::object get_enum_options(py::object setting_name) {
    if (named(setting_name, "switch_mode")) return _switch_mode_values();
    if (named(setting_name, "nrv_forward_function")) {
        // The list is a copy, so a caller that changes it leaves the namespace sequence as it was.
        PyObject *copy = PySequence_List(python::ns("FORWARD_FUNCTION_NAMES").ptr());
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(copy);
    }
    return py::none();
}

py::object format_run_setting_value(py::object setting_name, py::object value) {
    if (named(setting_name, "switch_mode")) {
        py::list options = _switch_mode_values();
        Py_ssize_t index = position(options, value);
        // A value that is not one of the options is shown by its plain text.
        if (index < 0) return python::str(value);
        try {
            return python::ns("SWITCH_MODE_NAMES")[py::int_(index)];
        } catch (py::error_already_set &e) {
            // When SWITCH_MODE_NAMES is shorter than the options, an out-of-range index also falls
            // back to plain text.
            if (!e.matches(PyExc_IndexError)) throw;
            return python::str(value);
        }
    }
    if (named(setting_name, "nrv_forward_function")) {
        // A function is shown by its __name__ only when that name is a known option. A bare text
        // value has no __name__ and goes to generic formatting.
        py::object name = name_attribute(value);
        if (!python::is_none(name)) {
            int known = PySequence_Contains(python::ns("FORWARD_FUNCTION_NAMES").ptr(), name.ptr());
            if (known < 0) throw py::error_already_set();
            if (known == 1) return name;
        }
    }
    return format_setting_value(value);
}

py::object cycle_enum_setting(py::object setting_name, py::object current_value) {
    py::object options = get_enum_options(setting_name);
    // The refusal is the pair (False, message), for example "lr is not an enum setting.".
    if (python::is_none(options) || python::len(options) == 0)
        return py::make_tuple(false, python::str(setting_name) + py::str(" is not an enum setting."));
    py::list choices = options;
    Py_ssize_t count = PyList_GET_SIZE(choices.ptr());

    py::object next_value;
    if (named(setting_name, "nrv_forward_function")) {
        py::object current_name = forward_function_name(current_value);
        // An unknown current value gives index -1, so the next index (-1+1)%count is 0, the first
        // option. With three options and the current one at index 2, (2+1)%3 wraps to 0.
        Py_ssize_t index = python::is_none(current_name) ? -1 : position(choices, current_name);
        py::object next_name = choices[py::int_((index + 1) % count)];
        py::object torch = python::ns("torch");
        // With the tensor library loaded the option becomes the attribute of that name. Without it
        // the bare name is stored, which forward_function_name reads back on the next cycle.
        next_value = python::is_none(torch) ? next_name : torch.attr(next_name);
    } else {
        // Here too an unknown current value gives index -1, so the cycle starts at the first
        // option.
        Py_ssize_t index = position(choices, current_value);
        next_value = choices[py::int_((index + 1) % count)];
    }
    return apply_setting_value(setting_name, next_value);
}

}  // namespace rai::cfg
