/*
 * The inline editor of one setting's value as a line of text, and the parts both inline editors
 * share. _new_scalar_editor builds a state holding the value's text, the value itself as a sample,
 * a cursor and an empty message. _handle_scalar_editor passes each key to scalar_key, which either
 * edits the line or, on Enter, parses the text and stores it through _persist_edited_value. Every
 * key's outcome goes through editor_result, which keeps the message in the state so that the next
 * _render_editor_frame draws it under the field.
 */
#include "scalar_editor.h"

#include <vector>

#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../terminal/fit.h"
#include "../terminal/keys.h"
#include "../terminal/output.h"
#include "../terminal/style.h"
#include "../terminal/wrap.h"
#include "editor_frame.h"
#include "editor_state.h"
#include "list_editor.h"

namespace rai::cfg {

namespace {

// The scalar editor's key help; the list editor's frame takes its help from list_editor_hint
// instead.
const char *const kScalarHint =
    "  \u2190/\u2192 Home/End move \u00b7 Ctrl-U clear to the start \u00b7 Enter save \u00b7 Esc cancel";

py::tuple scalar_key(py::handle state, py::handle key, py::object module_settings_overrides) {
    // Escape and Enter come first; neither is a cursor, editing or typed key.
    if (python::text_is(key, "\x1b")) return editor_result(state, true, py::str(""));
    if (key_is(is_enter_key, key)) {
        py::str text = read_state_line(state, [](const LineEdit &line) { return line.text(); });
        py::object parsed;
        // The sample value is passed with the text to parse_value_from_text, so the setting's
        // current value guides how the text is read.
        try {
            parsed = parse_value_from_text(text, state_field(state, "sample_value"));
        } catch (py::error_already_set &e) {
            // Only Exception subclasses become a message; anything else, such as
            // KeyboardInterrupt, propagates.
            if (!e.matches(PyExc_Exception)) throw;
            // The editor stays open on the text as typed, to be put right.
            py::str name = python::str(state_field(state, "setting_name"));
            // done is false, so the editor stays open and shows "Invalid value for <name>:
            // <error>".
            return editor_result(
                state, false,
                python::join({py::str("Invalid value for "), name, py::str(": "), python::str(e.value())}));
        }
        // The handle is borrowed into an owning object because _persist_edited_value takes a
        // py::object.
        py::object state_object = py::reinterpret_borrow<py::object>(state);
        // done is true even when the store refuses the value: the editor closes and the refusal
        // becomes the result's message.
        return editor_result(state, true,
                             _persist_edited_value(state_object, module_settings_overrides, parsed));
    }
    // Each other key returns an empty message, so an earlier error is cleared by the next key.
    edit_state_line(state, [&](LineEdit &line) { line.apply_key(key); });
    return editor_result(state, false, py::str(""));
}

}  // namespace

// The message is stored before it is returned so that the frame drawn after this key shows it.
py::tuple editor_result(py::handle state, bool done, py::handle message) {
    set_state_field(state, "message", message);
    return py::make_tuple(py::bool_(done), message);
}

py::object _new_scalar_editor(py::object setting_name, py::object value, py::object scope_key) {
    py::str text = python::str(value);
    // The cursor starts at the end of the text: a value printing as "0.5" gives cursor_index 3.
    return new_editor_state({{"kind", py::str("scalar")},
                             {"setting_name", setting_name},
                             {"sample_value", value},
                             {"input_buffer", text},
                             {"cursor_index", py::int_(python::len(text))},
                             {"scope_key", scope_key},
                             // The message of the last key, shown by the
                             // frame while the editor stays open.
                             {"message", py::str("")}});
}

py::object _persist_edited_value(py::object state, py::object module_settings_overrides, py::object value) {
    py::object setting_name = state_field(state, "setting_name");
    py::object scope_key = state_field(state, "scope_key");
    // With a scope key, the value goes into this run's per-module overrides with no message.
    // Otherwise apply_setting_value's pair (ok, message) gives "" when ok and its message when
    // not.
    if (!python::is_none(scope_key)) {
        set_module_scoped_value(module_settings_overrides, scope_key, setting_name, value);
        return py::str("");
    }
    py::object result = apply_setting_value(setting_name, value);
    if (python::truth(result[py::int_(0)])) return py::str("");
    return result[py::int_(1)];
}

py::object _handle_scalar_editor(py::object state, py::object key, py::object module_settings_overrides) {
    return scalar_key(state, key, std::move(module_settings_overrides));
}

// The scalar editor always takes typed text; any other kind takes it only while typing_active is
// truthy.
bool takes_typed_text(py::handle state) {
    return python::text_is(state_field(state, "kind"), "scalar") ||
           python::truth(state_field(state, "typing_active"));
}

py::tuple type_into_editor(py::handle state, py::handle run) {
    // A run typed into an editor in navigation mode raises ValueError instead of being taken as
    // keys.
    if (!takes_typed_text(state))
        python::raise(PyExc_ValueError, "the editor takes no typed text in its navigation mode");
    edit_state_line(state, [&](LineEdit &line) { line.type_text(run); });
    return editor_result(state, false, py::str(""));
}

py::object _render_editor_frame(py::object state) {
    const FrameSize size = frame_size();
    const Py_ssize_t columns = size.columns;
    const Py_ssize_t lines = size.lines;
    const bool scalar = python::text_is(state_field(state, "kind"), "scalar");

    Styled title("  ");
    title.add(Styled("Edit ")
                  .add(Styled::ours(state_field(state, "setting_name")))
                  .in_style(Style::colour("E8EEEC")));
    Styled hint(scalar ? kScalarHint : list_editor_hint(state), Style::grey());
    py::str message = python::str(state_field(state, "message"));
    StyledRows after{Styled(), hint};
    if (python::truth(message))
        after.push_back(
            Styled("  ").add(Styled::outside(message)).in_style(Style::colour(python::ns("COLOR_ACCENT"))));

    // The field takes the rows the rest leaves, less the last one, on which
    // the terminal's cursor stays after the frame.
    Py_ssize_t body_rows = lines - 1 - static_cast<Py_ssize_t>(wrap_styled(title, columns, 2).size()) - 1;
    // Each wrapped row after the field takes one body row. For 24 lines and a one-row title, 21
    // remain before these are subtracted: one for the cursor's last row, one for the title, one
    // for the blank row.
    for (const Styled &line : after)
        body_rows -= static_cast<Py_ssize_t>(wrap_styled(line, columns, 2).size());
    // When lines is below 1 the body is still given one row.
    auto draw = [&](const EditorBody &body) { return body.rows(columns, lines < 1 ? 1 : body_rows); };
    // The scalar editor draws one field from its LineEdit; the list editor builds its body through
    // with_list_editor_body, using the same row budget.
    StyledRows rows = scalar ? read_state_line(state,
                                               [&](const LineEdit &line) {
                                                   EditorBody body;
                                                   body.add_field(line);
                                                   return draw(body);
                                               })
                             : with_list_editor_body(state, draw);

    // Through the one frame writer; the field's rows are cut to the width
    // already, the other lines are wrapped to it.
    StyledRows frame = wrap_styled(title, columns, 2);
    // The blank row between the title and the body, counted by the second subtraction in
    // body_rows.
    frame.emplace_back();
    for (Styled &row : rows) frame.push_back(std::move(row));
    for (const Styled &line : after)
        for (Styled &row : wrap_styled(line, columns, 2)) frame.push_back(std::move(row));
    write_frame(frame, size);
    return py::none();
}

}  // namespace rai::cfg
