#include "dispatch.h"

#include <algorithm>

#include "../terminal/keys.h"
#include "run.h"
#include "targets_keys.h"

namespace rai::cfg {

namespace {

const char kEscape[] = "\x1b";

void open_save_overlay(RunState &state) {
    state.overlay = Overlay::save;
    state.save_selected_index = 0;
}

// The scroll keys move a view that is taller than the window (the frame
// keeps it within its lines). False for any other key.
bool scroll_key(Py_ssize_t &window_start, Py_ssize_t page, const py::str &key) {
    const Py_ssize_t step = scroll_step(page, key);
    if (step == 0) return false;
    window_start = std::max<Py_ssize_t>(0, window_start + step);
    return true;
}

}  // namespace

bool is_first_row_key(const py::str &key) { return python::text_is(key, "g") || key_is(is_home_key, key); }
bool is_last_row_key(const py::str &key) { return python::text_is(key, "G") || key_is(is_end_key, key); }

Py_ssize_t scroll_step(Py_ssize_t page, const py::str &key) {
    // Far enough for any list, and still far from overflowing when added
    // to a position.
    constexpr Py_ssize_t kPastAnyEnd = PY_SSIZE_T_MAX / 4;
    if (is_first_row_key(key)) return -kPastAnyEnd;
    if (is_last_row_key(key)) return kPastAnyEnd;
    if (key_is(is_up_key, key)) return -1;
    if (key_is(is_down_key, key)) return 1;
    if (key_is(is_page_up_key, key)) return -page;
    if (key_is(is_page_down_key, key)) return page;
    return 0;
}

// The help, the legend and the quit question scroll when they are taller
// than the window, and close on their own keys.
void handle_help_key(RunState &state, const py::str &key) {
    if (scroll_key(state.overlay_window_start, state.overlay_page, key)) return;
    if (python::text_is(key, "?") || python::text_is(key, kEscape)) state.overlay = Overlay::none;
}

void handle_legend_key(RunState &state, const py::str &key) {
    if (scroll_key(state.overlay_window_start, state.overlay_page, key)) return;
    if (python::text_is(key, "h") || python::text_is(key, kEscape)) state.overlay = Overlay::none;
}

void handle_quit_key(RunState &state, const py::str &key) {
    if (scroll_key(state.overlay_window_start, state.overlay_page, key)) return;
    if (python::text_is(key, "y") || python::text_is(key, "Y"))
        state.quit_requested = true;
    else if (python::text_is(key, "n") || python::text_is(key, "N") || python::text_is(key, kEscape))
        state.overlay = Overlay::none;
}

// The type-rules box holds a cursor on its rules: j/k, the arrows and the
// Page keys move it (the box keeps it in view), x takes its rule off.
void handle_type_rules_key(RunState &state, const py::str &key) {
    if (python::text_is(key, "y") || python::text_is(key, "Y") || python::text_is(key, kEscape)) {
        state.overlay = Overlay::none;
        return;
    }
    py::object rules = pass_type_rules(state);
    const Py_ssize_t n = python::len(rules);
    Py_ssize_t &selected = state.box_selected_index;
    selected = move_cursor(selected, 0, n);
    if (const Py_ssize_t step = scroll_step(state.box_page, key); step != 0) {
        selected = move_cursor(selected, step, n);
        return;
    }
    if (python::text_is(key, "x") && n > 0) {
        py::tuple rule = py::reinterpret_borrow<py::object>(rules[py::int_(selected)]);
        const bool ramulated = python::text_is(rule[1], "ramulated");
        toggle_rule(state, ramulated ? "ramulated" : "tracked", true, rule[0]);
    }
}

bool handle_edit_key(RunState &state, const py::str &key) {
    if (is_save_key(key)) {
        open_save_overlay(state);
        return true;
    }
    return handle_history_key(state, key);
}

bool handle_global_key(RunState &state, const py::str &key) {
    if (python::text_is(key, "?")) {
        state.overlay = Overlay::help;
    } else if (python::text_is(key, "q")) {
        state.overlay = Overlay::quit;
    } else if (key_is(is_tab_key, key)) {
        state.active_screen = state.active_screen == "targets" ? "run" : "targets";
        state.status_message = py::str("");
        state.describe_name = py::str("");
    } else if (!handle_edit_key(state, key)) {
        return false;
    }
    return true;
}

}  // namespace rai::cfg
