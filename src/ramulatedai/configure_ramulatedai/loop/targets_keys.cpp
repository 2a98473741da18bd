#include "targets_keys.h"

#include "../settings/overrides.h"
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

void rule_by_id(RunState &state, const EntryTable::Row &entry, const char *mode) {
    if (entry.is_replaced_root || entry.in_replaced) {
        state.status_message = py::str(python::str(entry.id) + py::str(kIdInsideReplaced));
        return;
    }
    toggle_rule(state, mode, false, entry.id);
}

void rule_by_type(RunState &state, const EntryTable::Row &entry, const py::object &type_name,
                  const char *mode) {
    if (entry.is_replaced_root) {
        state.status_message = py::str(kTypeOnReplacedRoot);
        return;
    }
    toggle_rule(state, mode, true, type_name);
}

// The arrows: a replaced root is expanded (right) or collapsed (left) as
// ever; any other row with children opens (right) when folded and folds
// (left) when open; left on a row without children, or on a folded one,
// goes up to the parent row.
void fold_or_expand(RunState &state, const EntryTable::Row &entry, Py_ssize_t at, const py::str &key) {
    TargetView &view = state.view;
    if (entry.is_replaced_root) {
        view.set_expanded(at, key_is(is_right_key, key));
        return;
    }
    if (key_is(is_right_key, key)) {
        if (view.folded(at)) view.set_folded(at, false);
    } else if (view.foldable(at) && !view.folded(at)) {
        view.set_folded(at, true);
    } else if (view.parent(at) >= 0) {
        place_cursor(state, view.parent(at));
    }
}

// `]` and `[`: the next module after the cursor's row (or before it) that
// needs a mode, wrapping around, opening the folds above it.
void to_module_needing_mode(RunState &state, Py_ssize_t at, bool forward) {
    const TableModes &modes = *state.modes;
    const TargetView &view = state.view;
    const size_t n = state.table->size();
    // A module that the filter leaves out is passed over with what lies
    // below it, which the filter leaves out too.
    auto next = [&](size_t from) {
        Py_ssize_t found = modes.next_needing(from);
        while (found >= 0 && view.filtered() && view.filter_mark(found) == FilterMark::filtered_out)
            found = modes.next_needing(static_cast<size_t>(state.table->row(static_cast<size_t>(found)).end));
        return found;
    };
    auto previous = [&](size_t before) {
        Py_ssize_t found = modes.previous_needing(before);
        while (found >= 0 && view.filtered() && view.filter_mark(found) == FilterMark::filtered_out) {
            Py_ssize_t top = found;
            for (Py_ssize_t p = view.parent(top); p >= 0 && view.filter_mark(p) == FilterMark::filtered_out;
                 p = view.parent(p))
                top = p;
            found = modes.previous_needing(static_cast<size_t>(top));
        }
        return found;
    };
    const size_t here = static_cast<size_t>(at);
    Py_ssize_t found = forward ? next(here + 1) : previous(here);
    if (found < 0) found = forward ? next(0) : previous(n);
    if (found < 0) {
        state.status_message = py::str("no module needs a mode");
    } else if (found == at) {
        state.status_message = py::str("no other module needs a mode");
    } else {
        go_to_entry(state, found);
    }
}

// x clears the module's id rule when it has one, else its type's rule; the
// status line says which, and what it reached.
void clear_rule(RunState &state, const EntryTable::Row &entry, const py::object &type_name) {
    RulesBefore before;
    const Selection &lists = state.modes->lists();
    const bool by_id = lists.ids_ramulate.contains(entry.id) || lists.ids_track.contains(entry.id);
    const Py_ssize_t reached = rule_reach(state, !by_id, by_id ? entry.id : type_name);
    py::str done = py::str(clear_module_rule(entry.id, type_name));
    if (!before.record(state.history, done)) {
        state.status_message = done;
        return;
    }
    state.status_message = with_reach(done, reached);
}

void open_overrides(RunState &state, Py_ssize_t position) {
    const size_t at = static_cast<size_t>(position);
    const EntryTable::Row &entry = state.table->row(at);
    py::tuple result(override_scope(entry.is_replaced_root || entry.in_replaced, state.modes->record(at),
                                    entry.id, state.table->type_name(at)));
    py::object scope = result[0];
    if (python::is_none(scope)) {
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
    return python::join({py::str(mode_verb(py::str(mode))), py::str(" rule on "),
                         py::str(on_type ? "every " : ""), python::str(what)});
}

// A second press of a rule's key takes the rule off again: the status line
// says which, so that it is not taken for a press that did nothing.
py::str rule_taken_off(const char *mode, bool on_type, py::handle what) {
    return python::join({py::str("took off the "), rule_text(mode, on_type, what)});
}

py::str modules_text(Py_ssize_t count) {
    return py::str(std::to_string(count) + (count == 1 ? " module" : " modules"));
}

Py_ssize_t rule_reach(const RunState &state, bool on_type, py::handle what) {
    const TableModes &modes = *state.modes;
    Py_ssize_t reached = 0;
    if (on_type)
        state.table->for_type(what, [&](size_t t) { reached += modes.reached_by_type(t); });
    else
        state.table->for_id(what, [&](size_t i) { reached += modes.reached_by_id(i); });
    return reached;
}

py::str with_reach(const py::str &done, Py_ssize_t reached) {
    if (reached < 0) return done;
    return python::join({done, py::str(": "), modules_text(reached)});
}

namespace {

// An id rule that reaches nothing: the module's mode comes from an
// ancestor's rule, which the status line names.
py::str inherited_note(const RunState &state, py::handle module_id) {
    const EntryTable &table = *state.table;
    Py_ssize_t origin = -1;
    table.for_id(module_id, [&](size_t i) {
        const ModeRow &row = state.modes->row(i);
        if (origin < 0 && row.source == ModeSource::inherited) origin = row.origin;
    });
    if (origin < 0) return py::str("");
    return python::join({py::str(" ("), python::str(module_id), py::str(" inherits "),
                         python::str(table.row(static_cast<size_t>(origin)).id), py::str("'s mode)")});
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
        state.status_message = python::join({state.status_message, inherited_note(state, what)});
    before.record(state.history, done);
}

void handle_targets_key(RunState &state, const py::str &key) {
    // Only the cursor's entry is read: the rows stay positions.
    const Py_ssize_t n = state.view.rows();
    // A filter that keeps no row is switched on from here too.
    if (python::text_is(key, "f")) {
        cycle_filter(state);
        return;
    }
    if (n == 0) return;
    const Py_ssize_t at = cursor_entry(state);
    const EntryTable::Row &entry = state.table->row(static_cast<size_t>(at));

    if (const Py_ssize_t step = scroll_step(kPageRows, key); step != 0) {
        move(state, step, n);
    } else if (python::text_is(key, "y")) {
        state.overlay = Overlay::typerules;
        state.box_selected_index = 0;
    } else if (python::text_is(key, "h")) {
        state.overlay = Overlay::legend;
    } else if (key_is(is_right_key, key) || key_is(is_left_key, key)) {
        fold_or_expand(state, entry, at, key);
    } else if (python::text_is(key, "p") || python::text_is(key, "t")) {
        rule_by_id(state, entry, python::text_is(key, "p") ? "ramulated" : "tracked");
    } else if (python::text_is(key, "P") || python::text_is(key, "T")) {
        rule_by_type(state, entry, state.table->type_name(static_cast<size_t>(at)),
                     python::text_is(key, "P") ? "ramulated" : "tracked");
    } else if (python::text_is(key, "x")) {
        clear_rule(state, entry, state.table->type_name(static_cast<size_t>(at)));
    } else if (key_is(is_enter_key, key)) {
        open_overrides(state, at);
    } else if (python::text_is(key, "/")) {
        open_search(state, at);
    } else if (python::text_is(key, "*")) {
        open_match_prompt(state);
    } else if (python::text_is(key, "n") || python::text_is(key, "N")) {
        search_again(state, python::text_is(key, "n"));
    } else if (python::text_is(key, "]") || python::text_is(key, "[")) {
        to_module_needing_mode(state, at, python::text_is(key, "]"));
    } else if (python::text_is(key, "-")) {
        state.view.fold_all();
        place_cursor(state, at);
    } else if (python::text_is(key, "+") || python::text_is(key, "=")) {
        state.view.open_all();
        place_cursor(state, at);
    }
}

}  // namespace rai::cfg
