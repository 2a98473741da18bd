/*
 * Handles one key on the Run settings screen. Each call rebuilds the rows from the expanded-bucket
 * flags and clamps the cursor into them. It then moves the cursor, expands or collapses a bucket,
 * toggles a setting's description, or acts on Enter. Enter on a setting flips a bool, cycles an
 * enum, or opens the list or scalar editor. A bool or enum change applied at once passes its
 * previous value to record_setting.
 */
#include "run_keys.h"

#include "../settings/enums.h"
#include "../settings/rows.h"
#include "../settings/values.h"
#include "../terminal/keys.h"
#include "dispatch.h"
#include "history.h"
#include "list_editor.h"
#include "scalar_editor.h"

namespace rai::cfg {

namespace {

// Compares the text of the row's "type" field, such as "bucket", "setting" or "divider".
bool row_is(py::handle row, const char *type) { return python::text_is(row["type"], type); }

void set_expanded(RunState &state, py::handle row, bool flag) {
    // Keyed by the row's bucket value, so every row of one bucket shares a single flag.
    state.expanded_buckets[row["bucket"]] = py::bool_(flag);
}

// Up and down pass over a divider in the direction of travel; a divider
// always has a setting row on either side, so one more move suffices.
void line_move(RunState &state, const py::list &items, Py_ssize_t step) {
    Py_ssize_t n = python::len(items);
    state.run_selected_index = move_cursor(state.run_selected_index, step, n);
    while (0 < state.run_selected_index && state.run_selected_index < n - 1 &&
           row_is(items[py::int_(state.run_selected_index)], "divider"))
        state.run_selected_index = move_cursor(state.run_selected_index, step, n);
    state.describe_name = py::str("");
}

// Left collapses the row's bucket; from a setting or divider row the cursor
// goes to the bucket's own row, which the collapse does not move.
void collapse(RunState &state, const py::list &items, py::handle item) {
    set_expanded(state, item, false);
    if (row_is(item, "bucket")) return;
    py::object bucket = item["bucket"];
    // Counts positions in the list built before the collapse; if no bucket row matches, the cursor
    // stays where it was.
    Py_ssize_t idx = 0;
    for (py::handle other : items) {
        if (row_is(other, "bucket") && bucket.equal(other["bucket"])) {
            state.run_selected_index = idx;
            return;
        }
        ++idx;
    }
}

void enter_on_setting(RunState &state, py::handle item) {
    py::object name = item["name"];
    py::object value = item["value"];
    if (python::is_bool(value)) {
        py::object result = apply_setting_value(name, py::bool_(!python::truth(value)));
        // The second element of the result is shown as the status message.
        state.status_message = python::str(result[py::int_(1)]);
        // The value read before the toggle is what gets recorded.
        record_setting(state, name, value);
    } else if (!python::is_none(get_enum_options(name))) {
        py::object result = cycle_enum_setting(name, value);
        state.status_message = python::str(result[py::int_(1)]);
        record_setting(state, name, value);
    } else if (python::is_list(value)) {
        state.list_editor_state = _new_list_editor(name, value, py::none());
        watch_editor(state, py::none(), name, value);
    } else if (python::is_int(value) || python::is_float(value)) {
        state.scalar_editor_state = _new_scalar_editor(name, value, py::none());
        watch_editor(state, py::none(), name, value);
    } else {
        // Any other value type, such as text or None, only gets a status message.
        state.status_message =
            python::join({python::str(name), py::str(" cannot be edited from this screen.")});
    }
}

}  // namespace

void handle_run_settings_key(RunState &state, const py::str &key) {
    py::list items = build_run_items(state.expanded_buckets);
    Py_ssize_t n = python::len(items);
    // With no rows the key is ignored and the cursor is left untouched.
    if (n == 0) return;
    // A delta of 0 only clamps: if a collapse left 5 rows and the index was 7, it becomes 4.
    state.run_selected_index = move_cursor(state.run_selected_index, 0, n);
    py::object item = items[py::int_(state.run_selected_index)];

    if (key_is(is_up_key, key) || key_is(is_down_key, key)) {
        line_move(state, items, key_is(is_up_key, key) ? -1 : 1);
    } else if (const Py_ssize_t step = scroll_step(kPageRows, key); step != 0) {
        state.run_selected_index = move_cursor(state.run_selected_index, step, n);
    } else if (key_is(is_right_key, key)) {
        if (row_is(item, "bucket")) set_expanded(state, item, true);
    } else if (key_is(is_left_key, key)) {
        collapse(state, items, item);
    } else if (python::text_is(key, "h") && row_is(item, "setting")) {
        py::object name = item["name"];
        // Pressing h again on the setting already described hides its description.
        state.describe_name = state.describe_name.equal(name) ? py::str("") : python::str(name);
    } else if (key_is(is_enter_key, key)) {
        state.describe_name = py::str("");
        // On a bucket, Enter toggles expansion from the row's own is_expanded flag; on a divider
        // it does nothing.
        if (row_is(item, "bucket"))
            set_expanded(state, item, !python::truth(item["is_expanded"]));
        else if (row_is(item, "setting"))
            enter_on_setting(state, item);
    }
}

}  // namespace rai::cfg
