// Per-module override scopes and the maps of override values.
#pragma once

#include "../../_py/py.h"
#include "../targets/modes.h"

namespace rai::cfg {

namespace py = pybind11;

py::object get_scope_values(py::object scope_key, py::object module_settings_overrides,
                            py::object existing_module_settings);
py::object set_module_scoped_value(py::object module_settings_overrides, py::object scope_key,
                                   py::object setting_name, py::object value);
py::object get_override_scope_for_entry(py::object entry, py::object resolved);

// The rule of get_override_scope_for_entry, tested in this order: a module
// that will be restructured, one without a mode, one that inherits its mode,
// a tracked one are refused; a mode from its type rule scopes the type name,
// any other its id.
enum class ScopeRule { restructured, no_mode, inherited, tracked, by_type, by_id };
ScopeRule override_scope_rule(bool restructured, Mode mode, ModeSource source);
// The rule over a ModeRecord dict, whose fields are read only as far as the
// rule needs them.
ScopeRule override_scope_rule(bool restructured, const py::object &record);
// The OverrideScopeResult of a rule (`type_name` is read for by_type only).
py::object override_scope_result(ScopeRule rule, const py::object &record, py::handle entry_id,
                                 py::handle type_name);
inline py::object override_scope(bool restructured, const py::object &record, py::handle entry_id,
                                 py::handle type_name) {
    return override_scope_result(override_scope_rule(restructured, record), record, entry_id, type_name);
}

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
// This run's value for a setting of a scope goes, whatever the saved
// settings hold; a scope left without settings leaves the map.
void drop_scoped_value(py::dict &module_settings_overrides, py::handle scope_key, py::handle setting_name);

}  // namespace rai::cfg
