#include "targets_keys.h"

#include "../settings/overrides.h"
#include "../targets/rules.h"
#include "../terminal/keys.h"
#include "run.h"

namespace rai::cfg {

namespace {

const char kIdInsideReplaced[] =
    " is inside a module that will be restructured \u2014 its id won't exist at training time. "
    "Use P/T to target by type instead.";

const char kTypeOnReplacedRoot[] =
    "Set a mode on this module's children by type, not on the container that will be restructured.";

bool holds(py::object test_result) { return host::truth(test_result); }

void move(RunState &state, Py_ssize_t delta, Py_ssize_t n) {
    state.target_selected_index = move_cursor(state.target_selected_index, delta, n);
}

void rule_by_id(RunState &state, const py::handle &entry, const char *mode) {
    if (host::truth(entry["is_replaced_root"]) || host::truth(entry["in_replaced"])) {
        state.status_message = py::str(host::str(entry["id"]) + py::str(kIdInsideReplaced));
        return;
    }
    set_module_id_mode(entry["id"], py::str(mode));
}

void rule_by_type(RunState &state, const py::handle &entry, const char *mode) {
    if (host::truth(entry["is_replaced_root"])) {
        state.status_message = py::str(kTypeOnReplacedRoot);
        return;
    }
    set_module_name_mode(entry["type_name"], py::str(mode));
}

void open_overrides(RunState &state, const py::handle &entry, Py_ssize_t position) {
    py::tuple result(get_override_scope_for_entry(py::reinterpret_borrow<py::object>(entry),
                                                  modes_of_entry(state, position)));
    py::object scope = result[0];
    if (host::is_none(scope)) {
        state.status_message = py::str(result[1]);
        return;
    }
    state.ov_scope = scope;
    state.ov_selected_index = 0;
    state.describe_name = py::str("");
    state.overlay = "overrides";
}

}  // namespace

void handle_targets_key(RunState &state, const py::str &key) {
    std::vector<Py_ssize_t> positions;
    py::list vis = visible_targets(state, &positions);
    Py_ssize_t n = host::len(vis);
    if (n == 0) return;
    if (state.target_selected_index >= n) state.target_selected_index = n - 1;
    py::object entry = vis[state.target_selected_index];

    if (holds(is_up_key(key))) {
        move(state, -1, n);
    } else if (holds(is_down_key(key))) {
        move(state, 1, n);
    } else if (holds(is_page_up_key(key))) {
        move(state, -10, n);
    } else if (holds(is_page_down_key(key))) {
        move(state, 10, n);
    } else if (host::text_is(key, "y")) {
        state.overlay = "typerules";
    } else if (host::text_is(key, "h")) {
        state.overlay = "legend";
    } else if (holds(is_right_key(key)) || holds(is_left_key(key))) {
        if (host::truth(entry["is_replaced_root"])) state.expanded_replaced[entry["id"]] = is_right_key(key);
    } else if (host::text_is(key, "p") || host::text_is(key, "t")) {
        rule_by_id(state, entry, host::text_is(key, "p") ? "ramulated" : "tracked");
    } else if (host::text_is(key, "P") || host::text_is(key, "T")) {
        rule_by_type(state, entry, host::text_is(key, "P") ? "ramulated" : "tracked");
    } else if (host::text_is(key, "x")) {
        state.status_message = py::str(clear_module_mode(entry));
    } else if (holds(is_enter_key(key))) {
        open_overrides(state, entry,
                       positions.empty() ? -1 : positions[static_cast<size_t>(state.target_selected_index)]);
    }
}

}  // namespace rai::cfg
