#include "list_editor.h"

#include <algorithm>

#include "../settings/values.h"
#include "../terminal/keys.h"
#include "../terminal/shown_text.h"
#include "../terminal/style.h"
#include "scalar_editor.h"

namespace rai::cfg {

namespace {

bool holds(py::object (*predicate)(py::object), py::handle key) {
    return host::truth(predicate(py::reinterpret_borrow<py::object>(key)));
}

Py_ssize_t index_field(py::handle state, const char *field) { return py::cast<Py_ssize_t>(state[field]); }

// Back to navigation mode: no slot is being typed and the field is empty.
void end_typing(py::handle state) {
    state["typing_active"] = py::bool_(false);
    state["edit_index"] = py::none();
    state["input_buffer"] = py::str("");
}

// Enter in typing mode: the typed text replaces the entry being typed, or
// is appended from the add slot, parsed to the type of the entry it
// replaces (of the first entry the list had when the editor opened, or of
// the setting's default when it had none, for a new one).
py::tuple commit_entry(py::handle state) {
    py::list values = state["values"];
    Py_ssize_t count = host::len(values);
    py::object edit_index = state["edit_index"];
    bool replaces = !host::is_none(edit_index) && py::cast<Py_ssize_t>(edit_index) < count;
    py::object sample = replaces ? values[edit_index] : py::object(state["sample_type"]);
    py::object parsed;
    try {
        parsed = parse_value_from_text(state["input_buffer"], sample);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        end_typing(state);
        return editor_result(false, host::join({py::str("Invalid list entry: "), host::str(e.value())}));
    }
    if (replaces) {
        values[edit_index] = parsed;
        state["selected_index"] = edit_index;
    } else {
        values.append(parsed);
        state["selected_index"] = py::int_(host::len(values) - 1);
    }
    end_typing(state);
    state["cursor_index"] = py::int_(0);
    return editor_result(false, py::str(""));
}

py::tuple typing_key(py::handle state, py::handle key) {
    if (host::text_is(key, "\x1b")) {
        end_typing(state);
        state["cursor_index"] = py::int_(0);
        return editor_result(false, py::str(""));
    }
    if (holds(is_enter_key, key)) return commit_entry(state);
    edit_text_field(state, key);
    return editor_result(false, py::str(""));
}

py::tuple navigation_key(py::object state, py::handle key, py::object module_settings_overrides) {
    py::list values = state["values"];
    Py_ssize_t count = host::len(values);
    Py_ssize_t save_index = count + 1;
    Py_ssize_t selected = index_field(state, "selected_index");
    if (host::text_is(key, "\x1b")) return editor_result(true, py::str(""));
    if (holds(is_left_key, key)) {
        state["selected_index"] = py::int_(std::max<Py_ssize_t>(0, selected - 1));
    } else if (holds(is_right_key, key)) {
        state["selected_index"] = py::int_(std::min(selected + 1, save_index));
    } else if (host::text_is(key, "\x7f") || holds(is_delete_key, key)) {
        if (selected >= 0 && selected < count) {
            if (PySequence_DelItem(values.ptr(), selected) != 0) throw py::error_already_set();
        }
    } else if (holds(is_select_key, key)) {
        if (selected == save_index) {
            // A new list: the working copy goes with the state.
            auto stored = py::reinterpret_steal<py::list>(PySequence_List(values.ptr()));
            if (!stored) throw py::error_already_set();
            return editor_result(true, _persist_edited_value(state, module_settings_overrides, stored));
        }
        py::str initial_text = selected < count ? host::str(values[py::int_(selected)]) : py::str("");
        state["typing_active"] = py::bool_(true);
        state["edit_index"] = py::int_(selected);
        state["input_buffer"] = initial_text;
        state["cursor_index"] = py::int_(host::len(initial_text));
    }
    return editor_result(false, py::str(""));
}

// The entry a new entry of an empty list is parsed like: the first element
// of the setting's default, read from a configuration object as the toolkit
// makes it; none (entries are taken as typed) when the default is no list
// with an element or cannot be had. So an emptied list of numbers still
// takes numbers, and a list of text stays text.
py::object default_entry_sample(const py::object &setting_name) {
    py::object value;
    try {
        value = read_setting(host::ns("GNR").attr("NRVConfig")(), setting_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (host::is_list(value) && host::len(value) > 0) return value[py::int_(0)];
    return py::none();
}

}  // namespace

py::object _new_list_editor(py::object setting_name, py::object value, py::object scope_key) {
    py::list values;
    for (py::handle element : value) values.append(element);
    py::dict state;
    state["kind"] = py::str("list");
    state["setting_name"] = setting_name;
    state["values"] = values;
    state["selected_index"] = py::int_(0);
    state["sample_type"] = host::len(values) > 0 ? py::object(values[0]) : default_entry_sample(setting_name);
    state["typing_active"] = py::bool_(false);
    state["edit_index"] = py::none();
    state["input_buffer"] = py::str("");
    state["cursor_index"] = py::int_(0);
    state["scope_key"] = scope_key;
    // The message of the last key, shown by the editor frame until the next
    // key: a refused entry leaves the editor open, so it is seen there.
    state["message"] = py::str("");
    return std::move(state);
}

py::object _format_list_editor_line(py::object state) {
    py::list values = state["values"];
    Py_ssize_t add_index = host::len(values);
    Py_ssize_t save_index = add_index + 1;
    bool typing = host::truth(state["typing_active"]);
    py::object edit_index = state["edit_index"];
    Py_ssize_t editing = typing && !host::is_none(edit_index) ? py::cast<Py_ssize_t>(edit_index) : -1;
    Py_ssize_t selected = index_field(state, "selected_index");

    py::list tokens;
    // Entries and typed text are shown in their shown form.
    auto slot = [&](Py_ssize_t i, py::object text) {
        if (editing == i)
            tokens.append(shown_text_with_cursor(state["input_buffer"], state["cursor_index"]));
        else if (!typing && selected == i)
            tokens.append(make_inverted_text(text));
        else
            tokens.append(text);
    };
    for (Py_ssize_t i = 0; i < add_index; ++i) slot(i, shown_text(host::str(values[py::int_(i)])));
    slot(add_index, py::str("Add new entry"));
    // The save slot is never typed: it shows inverted only when selected.
    if (!typing && selected == save_index)
        tokens.append(make_inverted_text(py::str("Save list and return")));
    else
        tokens.append(py::str("Save list and return"));
    return py::str(" | ").attr("join")(tokens);
}

py::object _handle_list_editor(py::object state, py::object key, py::object module_settings_overrides) {
    bool typing = host::truth(state["typing_active"]);
    py::tuple result =
        typing ? typing_key(state, key) : navigation_key(state, key, module_settings_overrides);
    state["message"] = result[1];
    return std::move(result);
}

}  // namespace rai::cfg
