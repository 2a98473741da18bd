// Per-module override scopes and the maps of override values.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object get_scope_values(py::object scope_key, py::object module_settings_overrides,
                            py::object existing_module_settings);
py::object set_module_scoped_value(py::object module_settings_overrides, py::object scope_key,
                                   py::object setting_name, py::object value);
py::object get_override_scope_for_entry(py::object entry, py::object resolved);

}  // namespace rai::cfg
