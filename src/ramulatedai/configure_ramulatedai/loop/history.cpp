#include "history.h"

#include "../settings/enums.h"
#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../targets/rules.h"
#include "run_state.h"

namespace rai::cfg {

namespace {

// The selection lists in normalisation's order.
const char *const kGetters[4] = {kGetIdsRamulate, kGetIdsTrack, kGetNamesRamulate, kGetNamesTrack};
const char *const kSetters[4] = {kSetIdsRamulate, kSetIdsTrack, kSetNamesRamulate, kSetNamesTrack};

py::list list_copy(py::handle values) { return python::steal(PySequence_List(values.ptr())); }

// Whether two values are the same for a step: a change to an equal value of
// the same type is no change. A comparison that fails counts as a change.
bool same_value(const HeldValue &a, const HeldValue &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    PyObject *x = a->ptr(), *y = b->ptr();
    if (x == y) return true;
    if (Py_TYPE(x) != Py_TYPE(y) || is_from_run_settings(x) || is_from_run_settings(y)) return false;
    const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
    if (equal < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return equal == 1;
}

// The override follows the run setting: none is set, or the map marks it
// put back.
bool follows_run_setting(const HeldValue &value) { return !value || is_from_run_settings(*value); }

// Where an override applies: a module by its id, or every module of a type
// (type names never begin with ".").
py::str scope_text(const py::object &scope_key) {
    py::str key = python::str(scope_key);
    const bool by_id = python::len(key) > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '.';
    return by_id ? key : python::join({py::str("every "), key});
}

py::str shown_value(const py::object &name, const py::object &value) {
    return python::str(format_run_setting_value(name, value));
}

py::str override_what(const py::object &scope_key, const py::object &name, const HeldValue &after) {
    if (follows_run_setting(after))
        return python::join(
            {python::str(name), py::str(" on "), scope_text(scope_key), py::str(" back to the run setting")});
    return python::join({python::str(name), py::str(" = "), shown_value(name, *after), py::str(" on "),
                         scope_text(scope_key)});
}

// Puts the override back to `value` in this run's map.
void set_override(py::dict &overrides, const py::object &scope_key, const py::object &name,
                  const HeldValue &value) {
    if (value)
        set_module_scoped_value(overrides, scope_key, name, *value);
    else
        drop_scoped_value(overrides, scope_key, name);
}

// Makes what `step` changed hold `value` (its before, or its after), through
// the setters and the map the change went through. A refused write gives
// its message.
std::optional<py::str> give(RunState &state, const EditHistory::Step &step, bool back) {
    using Kind = EditHistory::Step::Kind;
    switch (step.kind) {
        case Kind::rules:
            for (const EditHistory::ListChange &change : step.lists)
                write_selection(kSetters[change.list], list_copy(back ? change.before : change.after));
            return std::nullopt;
        case Kind::override_value:
            set_override(state.module_settings_overrides, step.scope_key, step.name,
                         back ? step.before : step.after);
            return std::nullopt;
        case Kind::setting: {
            py::tuple result = apply_setting_value(step.name, *(back ? step.before : step.after));
            if (python::truth(result[0])) return std::nullopt;
            return python::str(result[1]);
        }
    }
    return std::nullopt;
}

// What the status line says of a step taken back: for a value, the value it
// holds again.
py::str undone_text(const EditHistory::Step &step) {
    using Kind = EditHistory::Step::Kind;
    py::str text = python::join({py::str("undid: "), step.what});
    if (step.kind == Kind::rules) return text;
    if (step.kind == Kind::override_value && follows_run_setting(step.before))
        return python::join({text, py::str(" (back to the run setting)")});
    return python::join({text, py::str(" (back to "), shown_value(step.name, *step.before), py::str(")")});
}

// `u` (back) or Ctrl-R: the step handed back or given again, or what keeps
// it from being.
void step_history(RunState &state, bool back) {
    const EditHistory::Step *step = back ? state.history.to_undo() : state.history.to_redo();
    if (step == nullptr) {
        state.status_message = py::str(back ? "nothing to undo" : "nothing to redo");
        return;
    }
    if (std::optional<py::str> refusal = give(state, *step, back)) {
        state.status_message = *refusal;
        return;
    }
    state.status_message = back ? undone_text(*step) : python::join({py::str("redid: "), step->what});
    if (back)
        state.history.undone();
    else
        state.history.redone();
}

}  // namespace

void EditHistory::record(Step step) {
    done_.push_back(std::move(step));
    undone_.clear();
}

void EditHistory::undone() {
    undone_.push_back(std::move(done_.back()));
    done_.pop_back();
}

void EditHistory::redone() {
    done_.push_back(std::move(undone_.back()));
    undone_.pop_back();
}

SelectionCopy::SelectionCopy() {
    for (int i = 0; i < 4; ++i) lists[i] = list_copy(read_selection(kGetters[i]));
}

bool SelectionCopy::same_as(const SelectionCopy &other) const {
    for (int i = 0; i < 4; ++i)
        if (!lists[i].equal(other.lists[i])) return false;
    return true;
}

bool RulesBefore::record(EditHistory &history, const py::str &what) const {
    EditHistory::Step step{EditHistory::Step::Kind::rules, what, {}, py::none(), py::none(), {}, {}};
    const SelectionCopy after;
    for (int i = 0; i < 4; ++i)
        if (!before_.lists[i].equal(after.lists[i]))
            step.lists.push_back({i, before_.lists[i], after.lists[i]});
    if (step.lists.empty()) return false;
    history.record(std::move(step));
    return true;
}

HeldValue scoped_override(const py::dict &overrides, py::handle scope_key, py::handle name) {
    PyObject *values = PyDict_GetItemWithError(overrides.ptr(), scope_key.ptr());
    if (values == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    py::object held = py::reinterpret_borrow<py::object>(values);
    if (!held.contains(name)) return std::nullopt;
    return py::object(held[name]);
}

void record_override(RunState &state, const py::object &scope_key, const py::object &name,
                     const HeldValue &before) {
    HeldValue after = scoped_override(state.module_settings_overrides, scope_key, name);
    if (same_value(before, after)) return;
    state.history.record({EditHistory::Step::Kind::override_value,
                          override_what(scope_key, name, after),
                          {},
                          scope_key,
                          name,
                          before,
                          after});
}

void record_setting(RunState &state, const py::object &name, const py::object &before) {
    // A setting that could not be read shows this text in place of its value.
    if (python::is_str(before) && before.equal(unavailable_text())) return;
    py::object after = get_global_setting_value(name);
    if (same_value(before, after)) return;
    py::str what = python::join({python::str(name), py::str(" = "), shown_value(name, after)});
    state.history.record(
        {EditHistory::Step::Kind::setting, what, {}, py::none(), name, HeldValue(before), after});
}

void watch_editor(RunState &state, const py::object &scope_key, const py::object &name,
                  const py::object &run_wide_value) {
    using Kind = EditHistory::Step::Kind;
    // A copy, should the configuration object change the list it gave in
    // place when the edit is written.
    if (scope_key.is_none())
        state.history.open_edit = {
            Kind::setting, scope_key, name,
            python::is_list(run_wide_value) ? list_copy(run_wide_value) : run_wide_value};
    else
        state.history.open_edit = {Kind::override_value, scope_key, name,
                                   scoped_override(state.module_settings_overrides, scope_key, name)};
}

void editor_closed(RunState &state) {
    std::optional<EditHistory::OpenEdit> edit = std::move(state.history.open_edit);
    state.history.open_edit.reset();
    if (!edit) return;
    if (edit->kind == EditHistory::Step::Kind::setting)
        record_setting(state, edit->name, *edit->before);
    else
        record_override(state, edit->scope_key, edit->name, edit->before);
}

bool handle_history_key(RunState &state, const py::str &key) {
    const bool back = python::text_is(key, "u");
    if (!back && !python::text_is(key, "\x12")) return false;
    step_history(state, back);
    return true;
}

}  // namespace rai::cfg
