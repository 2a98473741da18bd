// The inline list editor: a row of slots (every entry, "Add new entry",
// "Save list and return") over a working copy of a list setting, with a
// navigation mode and a typing mode for one entry.
#pragma once

#include <functional>
#include <vector>

#include "../../_py/py.h"
#include "editor_frame.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _new_list_editor(py::object setting_name, py::object value, py::object scope_key);
py::object _format_list_editor_line(py::object state);
py::object _handle_list_editor(py::object state, py::object key, py::object module_settings_overrides);

// The key hint of the editor's frame, for its mode.
const char *list_editor_hint(py::handle state);
// Calls draw with the slots of the editor as the body of its frame.
StyledRows with_list_editor_body(py::handle state, const std::function<StyledRows(const EditorBody &)> &draw);

}  // namespace rai::cfg
