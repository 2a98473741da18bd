// The inline scalar editor: a one-line text field with a cursor, opened on a
// numeric setting's current value. Also the editor frame and the store step
// that the list editor shares, and the text-field keys both editors use.
#pragma once

#include <initializer_list>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _new_scalar_editor(py::object setting_name, py::object value, py::object scope_key);
py::object _render_editor_frame(py::object state);
py::object _persist_edited_value(py::object state, py::object module_settings_overrides, py::object value);
py::object _handle_scalar_editor(py::object state, py::object key, py::object module_settings_overrides);

// The text field of an editor state ("input_buffer" with "cursor_index"):
// applies the cursor keys, Backspace, Delete and a typed character to it.
// Returns false when the key is none of those, leaving the state unchanged.
bool edit_text_field(py::handle state, py::handle key);

// The EditorResult pair (done, message).
py::tuple editor_result(bool done, py::handle message);

// a + b for two texts, and the texts of a list one after the other.

// Is `obj` the text `ascii`?

}  // namespace rai::cfg
