// The inline scalar editor: a one-line text field with a cursor, opened on a
// numeric setting's current value. Also what both inline editors share: the
// editor frame, the store step, the result pair and a typed run.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _new_scalar_editor(py::object setting_name, py::object value, py::object scope_key);
py::object _render_editor_frame(py::object state);
py::object _persist_edited_value(py::object state, py::object module_settings_overrides, py::object value);
py::object _handle_scalar_editor(py::object state, py::object key, py::object module_settings_overrides);

// Does the open editor take a typed character as text now: the scalar
// editor always, the list editor while an entry is typed? Such a character
// then only edits the text: it neither closes the editor nor changes its
// mode.
bool takes_typed_text(py::handle state);
// A run of typed characters (a paste taken in one burst) for an editor that
// takes them as text, in one step: the same as each character handed to its
// key handler on its own, control characters left out. Returns the
// EditorResult of the last character, (false, "").
py::tuple type_into_editor(py::handle state, py::handle run);

// The EditorResult pair (done, message); the message is also kept in the
// state, so that the editor's frame shows it while the editor stays open.
py::tuple editor_result(py::handle state, bool done, py::handle message);

}  // namespace rai::cfg
