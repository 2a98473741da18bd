#include "targets_keys.h"

#include "../settings/overrides.h"
#include "../targets/reach.h"
#include "../targets/rules.h"
#include "../terminal/keys.h"
#include "../terminal/marks.h"
#include "dispatch.h"
#include "run.h"
#include "search_keys.h"

namespace rai::cfg {

namespace {

const char kIdInsideReplaced[] =
    " is inside a module that will be restructured \u2014 its id won't exist at training time. "
    "Use P/T to target by type instead.";

const char kTypeOnReplacedRoot[] =
    "Set a mode on this module's children by type, not on the container that will be restructured.";

void move(RunState &state, Py_ssize_t delta, Py_ssize_t n) {
    state.target_selected_index = move_cursor(state.target_selected_index, delta, n);
}

void rule_by_id(RunState &state, const py::handle &entry, const char *mode) {
    if (host::truth(entry["is_replaced_root"]) || host::truth(entry["in_replaced"])) {
        state.status_message = py::str(host::str(entry["id"]) + py::str(kIdInsideReplaced));
        return;
    }
    toggle_rule(state, mode, false, entry["id"]);
}

void rule_by_type(RunState &state, const py::handle &entry, const char *mode) {
    if (host::truth(entry["is_replaced_root"])) {
        state.status_message = py::str(kTypeOnReplacedRoot);
        return;
    }
    toggle_rule(state, mode, true, entry["type_name"]);
}

// The arrows: a replaced root is expanded (right) or collapsed (left) as
// ever; any other row with children opens (right) when folded and folds
// (left) when open; left on a row without children, or on a folded one,
// goes up to the parent row.
void fold_or_expand(RunState &state, const py::handle &entry, Py_ssize_t at, const py::str &key) {
    TargetView &view = state.view;
    if (view.tree().node(at).is_replaced_root) {
        state.expanded_replaced[entry["id"]] = is_right_key(key);
        return;
    }
    if (key_is(is_right_key, key)) {
        if (view.folded(at)) view.set_folded(at, false);
    } else if (view.foldable(at) && !view.folded(at)) {
        view.set_folded(at, true);
    } else if (view.tree().node(at).parent >= 0) {
        place_cursor(state, view.tree().node(at).parent);
    }
}

// `]` and `[`: the next module after the cursor's row (or before it) that
// needs a mode, wrapping around, opening the folds above it.
void to_module_needing_mode(RunState &state, Py_ssize_t at, bool forward) {
    std::vector<char> no_mode = pass_no_mode(state);
    const Py_ssize_t n = state.view.tree().size();
    for (Py_ssize_t step = 1; step <= n; ++step) {
        Py_ssize_t i = forward ? (at + step) % n : ((at - step) % n + n) % n;
        if (!needs_mode(state, i, no_mode)) continue;
        if (state.view.filtered() && state.view.filter_mark(i) == FilterMark::filtered_out) continue;
        if (i == at) {
            state.status_message = py::str("no other module needs a mode");
        } else {
            go_to_entry(state, i);
        }
        return;
    }
    state.status_message = py::str("no module needs a mode");
}

// x clears the module's id rule when it has one, else its type's rule; the
// status line says which, and what it reached.
void clear_rule(RunState &state, const py::object &entry) {
    RulesBefore before;
    py::object module_id = entry["id"];
    const Selection &lists = state.modes.lists;
    const bool by_id =
        state.entry_table && (lists.ids_ramulate.contains(module_id) || lists.ids_track.contains(module_id));
    const Py_ssize_t reached = rule_reach(state, !by_id, by_id ? module_id : py::object(entry["type_name"]));
    py::str done = py::str(clear_module_mode(entry));
    if (!before.record(state.history, done)) {
        state.status_message = done;
        return;
    }
    state.status_message = with_reach(done, reached);
}

void open_overrides(RunState &state, const py::handle &entry, Py_ssize_t position) {
    py::tuple result(get_override_scope_for_entry(py::reinterpret_borrow<py::object>(entry),
                                                  modes_of_entry(state, position)));
    py::object scope = result[0];
    if (host::is_none(scope)) {
        state.status_message = py::str(result[1]);
        return;
    }
    state.overrides_scope = scope;
    state.overrides_selected_index = 0;
    state.describe_name = py::str("");
    state.overlay = Overlay::overrides;
}

}  // namespace

py::str rule_text(const char *mode, bool on_type, py::handle what) {
    return host::join({py::str(mode_verb(py::str(mode))), py::str(" rule on "),
                       py::str(on_type ? "every " : ""), host::str(what)});
}

// A second press of a rule's key takes the rule off again: the status line
// says which, so that it is not taken for a press that did nothing.
py::str rule_taken_off(const char *mode, bool on_type, py::handle what) {
    return host::join({py::str("took off the "), rule_text(mode, on_type, what)});
}

py::str modules_text(Py_ssize_t count) {
    return py::str(std::to_string(count) + (count == 1 ? " module" : " modules"));
}

Py_ssize_t rule_reach(const RunState &state, bool on_type, py::handle what) {
    if (!state.entry_table) return -1;
    const EntryTable &table = *state.entry_table;
    std::vector<char> on_entry(table.rows().size(), 0);
    Py_ssize_t type = -1;
    if (on_type)
        table.for_type(what, [&](size_t t) { type = static_cast<Py_ssize_t>(t); });
    else
        table.for_id(what, [&](size_t i) { on_entry[i] = 1; });
    return modules_reached(table, state.modes.rows, on_entry, type);
}

py::str with_reach(const py::str &done, Py_ssize_t reached) {
    if (reached < 0) return done;
    return host::join({done, py::str(": "), modules_text(reached)});
}

namespace {

// An id rule that reaches nothing: the module's mode comes from an
// ancestor's rule, which the status line names.
py::str inherited_note(const RunState &state, py::handle module_id) {
    if (!state.entry_table) return py::str("");
    const EntryTable &table = *state.entry_table;
    Py_ssize_t origin = -1;
    table.for_id(module_id, [&](size_t i) {
        const ModeRow &row = state.modes.rows[i];
        if (origin < 0 && row.source == ModeSource::inherited) origin = row.origin;
    });
    if (origin < 0) return py::str("");
    return host::join({py::str(" ("), host::str(module_id), py::str(" inherits "),
                       host::str(table.rows()[static_cast<size_t>(origin)].id), py::str("'s mode)")});
}

}  // namespace

void toggle_rule(RunState &state, const char *mode, bool on_type, py::handle what) {
    RulesBefore before;
    // A rule taken off reached what it reached before; one set, what it
    // reaches with the modes it gives.
    const Py_ssize_t reached_before = rule_reach(state, on_type, what);
    const RuleChange change =
        on_type ? change_type_rule(what, py::str(mode)) : change_id_rule(what, py::str(mode));
    if (change == RuleChange::taken_off) {
        py::str done = rule_taken_off(mode, on_type, what);
        state.status_message = with_reach(done, reached_before);
        before.record(state.history, done);
        return;
    }
    py::str done = rule_text(mode, on_type, what);
    refresh_modes(state);
    const Py_ssize_t reached = rule_reach(state, on_type, what);
    state.status_message = with_reach(done, reached);
    if (reached == 0 && !on_type)
        state.status_message = host::join({state.status_message, inherited_note(state, what)});
    before.record(state.history, done);
}

void handle_targets_key(RunState &state, const py::str &key) {
    // Only the cursor's entry is read: the rows stay positions.
    std::vector<Py_ssize_t> rows = state.view.visible(state.expanded_replaced);
    const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
    // A filter that keeps no row is switched on from here too.
    if (host::text_is(key, "f")) {
        cycle_filter(state);
        return;
    }
    if (n == 0) return;
    Py_ssize_t at = cursor_entry(state, rows);
    py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.entries.ptr(), at));

    if (key_is(is_up_key, key)) {
        move(state, -1, n);
    } else if (key_is(is_down_key, key)) {
        move(state, 1, n);
    } else if (key_is(is_page_up_key, key)) {
        move(state, -10, n);
    } else if (key_is(is_page_down_key, key)) {
        move(state, 10, n);
    } else if (host::text_is(key, "y")) {
        state.overlay = Overlay::typerules;
        state.box_selected_index = 0;
    } else if (host::text_is(key, "h")) {
        state.overlay = Overlay::legend;
    } else if (key_is(is_right_key, key) || key_is(is_left_key, key)) {
        fold_or_expand(state, entry, at, key);
    } else if (host::text_is(key, "p") || host::text_is(key, "t")) {
        rule_by_id(state, entry, host::text_is(key, "p") ? "ramulated" : "tracked");
    } else if (host::text_is(key, "P") || host::text_is(key, "T")) {
        rule_by_type(state, entry, host::text_is(key, "P") ? "ramulated" : "tracked");
    } else if (host::text_is(key, "x")) {
        clear_rule(state, entry);
    } else if (key_is(is_enter_key, key)) {
        open_overrides(state, entry, at);
    } else if (is_first_row_key(key)) {
        state.target_selected_index = 0;
    } else if (is_last_row_key(key)) {
        state.target_selected_index = n - 1;
    } else if (host::text_is(key, "/")) {
        open_search(state, at);
    } else if (host::text_is(key, "*")) {
        open_match_prompt(state);
    } else if (host::text_is(key, "n") || host::text_is(key, "N")) {
        search_again(state, host::text_is(key, "n"));
    } else if (host::text_is(key, "]") || host::text_is(key, "[")) {
        to_module_needing_mode(state, at, host::text_is(key, "]"));
    } else if (host::text_is(key, "-")) {
        state.view.fold_all(state.expanded_replaced);
        place_cursor(state, at);
    } else if (host::text_is(key, "+") || host::text_is(key, "=")) {
        state.view.open_all();
        place_cursor(state, at);
    }
}

}  // namespace rai::cfg
