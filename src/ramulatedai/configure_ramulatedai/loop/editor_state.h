// The record of an open inline editor, as the host sees it: a mutable
// mapping with the editor's named fields, in order. Its "input_buffer" and
// "cursor_index" are kept in a LineEdit while the editor is open and become
// a host string and number only when the host reads them, so that a key
// costs the same on a text of ten characters and on one of a hundred
// thousand. Setting either field from the host reloads the line.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "../../_py/py.h"
#include "line_edit.h"

namespace rai::cfg {

namespace py = pybind11;

// A new record with these fields, in this order ("input_buffer" and
// "cursor_index" among them).
py::object new_editor_state(std::initializer_list<std::pair<const char *, py::object>> fields);

// A field of an editor state other than the text field: read and written
// as it is stored.
py::object state_field(py::handle state, const char *name);
void set_state_field(py::handle state, const char *name, py::handle value);

// Calls edit(LineEdit &) on the text field of `state` and keeps what it
// did. A mapping that is not such a record (one a host built) works too:
// its fields are read into a line and written back.
template <typename Edit>
decltype(auto) edit_state_line(py::handle state, Edit &&edit);

// Calls read(const LineEdit &) on the text field of `state`.
template <typename Read>
decltype(auto) read_state_line(py::handle state, Read &&read);

namespace detail {
// The record's own line (reloaded when the host set its fields), or null
// for any other mapping; `changing` marks the host's fields out of date.
LineEdit *record_line(py::handle state, bool changing);
void store_line(py::handle state, const LineEdit &line);
}  // namespace detail

template <typename Edit>
decltype(auto) edit_state_line(py::handle state, Edit &&edit) {
    if (LineEdit *line = detail::record_line(state, true)) return edit(*line);
    LineEdit line(state_field(state, "input_buffer"),
                  py::cast<Py_ssize_t>(state_field(state, "cursor_index")));
    if constexpr (std::is_void_v<decltype(edit(line))>) {
        edit(line);
        detail::store_line(state, line);
    } else {
        auto result = edit(line);
        detail::store_line(state, line);
        return result;
    }
}

template <typename Read>
decltype(auto) read_state_line(py::handle state, Read &&read) {
    if (const LineEdit *line = detail::record_line(state, false)) return read(*line);
    const LineEdit line(state_field(state, "input_buffer"),
                        py::cast<Py_ssize_t>(state_field(state, "cursor_index")));
    return read(line);
}

}  // namespace rai::cfg
