#include "list_editor.h"

#include <algorithm>

#include "../settings/values.h"
#include "../terminal/keys.h"
#include "editor_state.h"
#include "scalar_editor.h"

namespace rai::cfg {

namespace {

const char *const kNavigationHint =
    "  \u2190/\u2192 move \u00b7 Enter edit/select \u00b7 Backspace/Delete remove \u00b7 "
    "Home/End first/last \u00b7 Esc cancel";
const char *const kTypingHint =
    "  \u2190/\u2192 Home/End move \u00b7 Ctrl-U clear to the start \u00b7 Enter keep entry \u00b7 Esc leave "
    "entry";

Py_ssize_t index_field(py::handle state, const char *field) {
    return py::cast<Py_ssize_t>(state_field(state, field));
}

bool typing(py::handle state) { return python::truth(state_field(state, "typing_active")); }

// Back to navigation mode: no slot is being typed and the field is empty.
void end_typing(py::handle state) {
    set_state_field(state, "typing_active", py::bool_(false));
    set_state_field(state, "edit_index", py::none());
    set_state_field(state, "input_buffer", py::str(""));
    set_state_field(state, "cursor_index", py::int_(0));
}

// Enter in typing mode: the typed text replaces the entry being typed, or
// is appended from the add slot, parsed to the type of the entry it
// replaces (of the first entry the list had when the editor opened, or of
// the setting's default when it had none, for a new one). Text that does
// not parse stays in the field, to be put right.
py::tuple commit_entry(py::handle state) {
    py::list values = state_field(state, "values");
    Py_ssize_t count = python::len(values);
    py::object edit_index = state_field(state, "edit_index");
    bool replaces = !python::is_none(edit_index) && py::cast<Py_ssize_t>(edit_index) < count;
    py::object sample = replaces ? values[edit_index] : state_field(state, "sample_type");
    py::str text = read_state_line(state, [](const LineEdit &line) { return line.text(); });
    py::object parsed;
    try {
        parsed = parse_value_from_text(text, sample);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return editor_result(state, false,
                             python::join({py::str("Invalid list entry: "), python::str(e.value())}));
    }
    if (replaces) {
        values[edit_index] = parsed;
        set_state_field(state, "selected_index", edit_index);
    } else {
        values.append(parsed);
        set_state_field(state, "selected_index", py::int_(python::len(values) - 1));
    }
    end_typing(state);
    return editor_result(state, false, py::str(""));
}

py::tuple typing_key(py::handle state, py::handle key) {
    if (python::text_is(key, "\x1b")) {
        end_typing(state);
        return editor_result(state, false, py::str(""));
    }
    if (key_is(is_enter_key, key)) return commit_entry(state);
    edit_state_line(state, [&](LineEdit &line) { line.apply_key(key); });
    return editor_result(state, false, py::str(""));
}

py::tuple navigation_key(py::handle state, py::handle key, py::object module_settings_overrides) {
    py::list values = state_field(state, "values");
    Py_ssize_t count = python::len(values);
    Py_ssize_t save_index = count + 1;
    Py_ssize_t selected = index_field(state, "selected_index");
    if (python::text_is(key, "\x1b")) return editor_result(state, true, py::str(""));
    if (key_is(is_left_key, key)) {
        set_state_field(state, "selected_index", py::int_(std::max<Py_ssize_t>(0, selected - 1)));
    } else if (key_is(is_right_key, key)) {
        set_state_field(state, "selected_index", py::int_(std::min(selected + 1, save_index)));
    } else if (key_is(is_home_key, key)) {
        set_state_field(state, "selected_index", py::int_(0));
    } else if (key_is(is_end_key, key)) {
        set_state_field(state, "selected_index", py::int_(save_index));
    } else if (python::text_is(key, "\x7f") || key_is(is_delete_key, key)) {
        if (selected >= 0 && selected < count) {
            if (PySequence_DelItem(values.ptr(), selected) != 0) throw py::error_already_set();
        }
    } else if (key_is(is_select_key, key)) {
        if (selected == save_index) {
            // A new list: the working copy goes with the state.
            auto stored = py::reinterpret_steal<py::list>(PySequence_List(values.ptr()));
            if (!stored) throw py::error_already_set();
            py::object state_object = py::reinterpret_borrow<py::object>(state);
            return editor_result(state, true,
                                 _persist_edited_value(state_object, module_settings_overrides, stored));
        }
        py::str initial_text = selected < count ? python::str(values[py::int_(selected)]) : py::str("");
        set_state_field(state, "typing_active", py::bool_(true));
        set_state_field(state, "edit_index", py::int_(selected));
        set_state_field(state, "input_buffer", initial_text);
        set_state_field(state, "cursor_index", py::int_(python::len(initial_text)));
    }
    return editor_result(state, false, py::str(""));
}

// The entry a new entry of an empty list is parsed like: the first element
// of the setting's default, read from a configuration object as the toolkit
// makes it; none (entries are taken as typed) when the default is no list
// with an element or cannot be had. So an emptied list of numbers still
// takes numbers, and a list of text stays text.
py::object default_entry_sample(const py::object &setting_name) {
    py::object value;
    try {
        value = read_setting(python::ns("GNR").attr("NRVConfig")(), setting_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (python::is_list(value) && python::len(value) > 0) return value[py::int_(0)];
    return py::none();
}

// The slots, one token each, joined with " | ": exactly one is marked, the
// slot being typed (its text with the cursor) or else the selected one
// (inverted). Entries and typed text are shown in their shown form.
void list_body(py::handle state, EditorBody &body, const LineEdit *line) {
    py::list values = state_field(state, "values");
    const Py_ssize_t add_index = python::len(values);
    const bool is_typing = line != nullptr;
    py::object edit_index = state_field(state, "edit_index");
    const Py_ssize_t editing =
        is_typing && !python::is_none(edit_index) ? py::cast<Py_ssize_t>(edit_index) : -1;
    const Py_ssize_t selected = index_field(state, "selected_index");
    auto slot = [&](Py_ssize_t i, const Styled &text) {
        if (i > 0) body.add(Styled(" | "));
        if (editing == i)
            body.add_field(*line);
        else if (!is_typing && selected == i)
            body.add(text.in_style(Style::inverse()), true);
        else
            body.add(text);
    };
    for (Py_ssize_t i = 0; i < add_index; ++i) slot(i, Styled::outside(python::str(values[py::int_(i)])));
    slot(add_index, Styled("Add new entry"));
    // The save slot is never typed: it shows inverted only when selected.
    body.add(Styled(" | "));
    const bool save_selected = !is_typing && selected == add_index + 1;
    body.add(Styled("Save list and return", save_selected ? Style::inverse() : Style()), save_selected);
}

}  // namespace

const char *list_editor_hint(py::handle state) { return typing(state) ? kTypingHint : kNavigationHint; }

StyledRows with_list_editor_body(py::handle state,
                                 const std::function<StyledRows(const EditorBody &)> &draw) {
    if (!typing(state)) {
        EditorBody body;
        list_body(state, body, nullptr);
        return draw(body);
    }
    return read_state_line(state, [&](const LineEdit &line) {
        EditorBody body;
        list_body(state, body, &line);
        return draw(body);
    });
}

py::object _new_list_editor(py::object setting_name, py::object value, py::object scope_key) {
    py::list values;
    for (py::handle element : value) values.append(element);
    py::object sample = python::len(values) > 0 ? py::object(values[0]) : default_entry_sample(setting_name);
    return new_editor_state({{"kind", py::str("list")},
                             {"setting_name", setting_name},
                             {"values", values},
                             {"selected_index", py::int_(0)},
                             {"sample_type", sample},
                             {"typing_active", py::bool_(false)},
                             {"edit_index", py::none()},
                             {"input_buffer", py::str("")},
                             {"cursor_index", py::int_(0)},
                             {"scope_key", scope_key},
                             // The message of the last key, shown by the
                             // frame until the next key: a refused entry
                             // leaves the editor open, so it is seen there.
                             {"message", py::str("")}});
}

py::object _format_list_editor_line(py::object state) {
    StyledRows line =
        with_list_editor_body(state, [](const EditorBody &body) { return StyledRows{body.whole()}; });
    return line.front().render();
}

py::object _handle_list_editor(py::object state, py::object key, py::object module_settings_overrides) {
    return typing(state) ? typing_key(state, key)
                         : navigation_key(state, key, std::move(module_settings_overrides));
}

}  // namespace rai::cfg
