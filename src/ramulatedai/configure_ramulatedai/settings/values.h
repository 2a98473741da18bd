// Run-wide setting values: read, write, parse and format one setting of the
// configuration object by its name, and collect the values of all listed ones.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object format_setting_value(py::object value);
py::object get_global_setting_value(py::object setting_name);
py::object apply_setting_value(py::object setting_name, py::object value);
py::object parse_value_from_text(py::object text, py::object sample_value);
py::object get_all_global_parameters();

// One setting of the given configuration object, read as
// get_global_setting_value reads it of GNR.nvc.
py::object read_setting(py::handle config, py::object setting_name);

// The text shown in place of a value that cannot be read.
py::str unavailable_text();

}  // namespace rai::cfg
