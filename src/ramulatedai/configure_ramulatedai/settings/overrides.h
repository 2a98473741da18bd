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

// The value that this run's map holds for a setting that was put back to
// the run setting while the files hold a value for it: the scope's values
// leave the setting out, and the save removes it from the files. One object
// for the process, which no JSON writer takes.
py::handle from_run_settings();
inline bool is_from_run_settings(py::handle value) { return value.ptr() == from_run_settings().ptr(); }

// Put a setting of a scope back to the run setting: this run's value for it
// goes, and where the saved settings hold one for the scope, the map marks
// it for the save to remove. A scope left without settings leaves the map.
void put_back_scoped_value(py::dict &module_settings_overrides, py::handle scope_key, py::handle setting_name,
                           py::handle existing_module_settings);

}  // namespace rai::cfg
