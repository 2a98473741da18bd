// Enum settings: "switch_mode" and "nrv_forward_function", their ordered
// options, their display names and the cycle to the next option.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _switch_mode_values();
py::object get_enum_options(py::object setting_name);
py::object format_run_setting_value(py::object setting_name, py::object value);
py::object cycle_enum_setting(py::object setting_name, py::object current_value);

}  // namespace rai::cfg
