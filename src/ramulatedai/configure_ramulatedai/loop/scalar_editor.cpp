#include "scalar_editor.h"

#include <algorithm>

#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../terminal/fit.h"
#include "../terminal/keys.h"
#include "../terminal/output.h"
#include "../terminal/shown_text.h"
#include "../terminal/style.h"
#include "../terminal/wrap.h"
#include "list_editor.h"

namespace rai::cfg {

namespace {

bool holds(py::object (*predicate)(py::object), py::handle key) {
    return host::truth(predicate(py::reinterpret_borrow<py::object>(key)));
}

// The typed text, with the character before `at` (Backspace) or at `at`
// (Delete) left out.
py::str without_char(py::handle text, Py_ssize_t at) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    return host::join({host::substring(text, 0, at), host::substring(text, at + 1, length)});
}

// One typed character: a key of exactly one character that is no control
// character (C0, DEL or C1: a terminal would obey it when it is echoed).
bool is_typed_character(py::handle key) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) == 1 &&
           !is_control_character(PyUnicode_ReadChar(key.ptr(), 0));
}

const char *const kScalarHint = "  Enter save \u00b7 Esc cancel";
const char *const kListHint =
    "  \u2190/\u2192 move \u00b7 Enter edit/select \u00b7 Backspace/Delete remove \u00b7 Esc cancel";

}  // namespace

py::tuple editor_result(bool done, py::handle message) { return py::make_tuple(py::bool_(done), message); }

bool edit_text_field(py::handle state, py::handle key) {
    py::object buffer_text = state["input_buffer"];
    Py_ssize_t cursor = py::cast<Py_ssize_t>(state["cursor_index"]);
    Py_ssize_t length = host::len(buffer_text);
    if (holds(is_left_key, key)) {
        state["cursor_index"] = py::int_(std::max<Py_ssize_t>(0, cursor - 1));
    } else if (holds(is_right_key, key)) {
        state["cursor_index"] = py::int_(std::min(cursor + 1, length));
    } else if (host::text_is(key, "\x7f")) {
        if (cursor > 0) {
            state["input_buffer"] = without_char(buffer_text, cursor - 1);
            state["cursor_index"] = py::int_(cursor - 1);
        }
    } else if (holds(is_delete_key, key)) {
        if (cursor < length) state["input_buffer"] = without_char(buffer_text, cursor);
    } else if (is_typed_character(key)) {
        Py_ssize_t at = std::clamp<Py_ssize_t>(cursor, 0, length);
        state["input_buffer"] =
            host::join({host::substring(buffer_text, 0, at), key, host::substring(buffer_text, at, length)});
        state["cursor_index"] = py::int_(at + 1);
    } else {
        return false;
    }
    return true;
}

py::object _new_scalar_editor(py::object setting_name, py::object value, py::object scope_key) {
    py::str text = host::str(value);
    py::dict state;
    state["kind"] = py::str("scalar");
    state["setting_name"] = setting_name;
    state["sample_value"] = value;
    state["input_buffer"] = text;
    state["cursor_index"] = py::int_(host::len(text));
    state["scope_key"] = scope_key;
    return std::move(state);
}

py::object _persist_edited_value(py::object state, py::object module_settings_overrides, py::object value) {
    py::object setting_name = state["setting_name"];
    py::object scope_key = state["scope_key"];
    if (!host::is_none(scope_key)) {
        set_module_scoped_value(module_settings_overrides, scope_key, setting_name, value);
        return py::str("");
    }
    py::object result = apply_setting_value(setting_name, value);
    if (host::truth(result[py::int_(0)])) return py::str("");
    return result[py::int_(1)];
}

py::object _handle_scalar_editor(py::object state, py::object key, py::object module_settings_overrides) {
    // Escape and Enter come first; neither is a cursor, editing or typed key.
    if (host::text_is(key, "\x1b")) return editor_result(true, py::str(""));
    if (holds(is_enter_key, key)) {
        py::object parsed;
        try {
            parsed = parse_value_from_text(state["input_buffer"], state["sample_value"]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str name = host::str(state["setting_name"]);
            py::str error = host::str(e.value());
            return editor_result(true,
                                 host::join({py::str("Invalid value for "), name, py::str(": "), error}));
        }
        return editor_result(true, _persist_edited_value(state, module_settings_overrides, parsed));
    }
    edit_text_field(state, key);
    return editor_result(false, py::str(""));
}

py::object _render_editor_frame(py::object state) {
    py::object name = state["setting_name"];
    py::object body;
    const char *hint;
    if (host::text_is(state["kind"], "scalar")) {
        body = shown_text_with_cursor(state["input_buffer"], state["cursor_index"]);
        hint = kScalarHint;
    } else {
        body = _format_list_editor_line(state);
        hint = kListHint;
    }
    py::list lines;
    lines.append(
        host::join({py::str("  "), color(host::join({py::str("Edit "), host::str(name)}), "E8EEEC")}));
    lines.append(py::str(""));
    lines.append(host::join({py::str("  "), host::str(body)}));
    lines.append(py::str(""));
    lines.append(dimmed(py::str(hint)));
    // The list editor keeps the message of its last key (a refused entry)
    // so that the user sees it while the editor stays open.
    PyObject *message = PyDict_Check(state.ptr()) ? PyDict_GetItemString(state.ptr(), "message") : nullptr;
    if (message != nullptr && host::truth(message))
        lines.append(color_text(host::join({py::str("  "), shown_text(host::str(message))}),
                                host::ns("COLOR_ACCENT")));
    // Through the one frame writer, each line wrapped to the window's width.
    const FrameSize size = frame_size();
    py::list rows;
    for (py::handle line : lines) wrap_hanging(rows, line, size.columns, 2);
    write_frame(rows, size);
    return py::none();
}

}  // namespace rai::cfg
