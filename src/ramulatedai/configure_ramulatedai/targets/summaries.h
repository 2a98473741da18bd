// Summaries of the current selection for the screens: the type rules with
// their live counts, the modules still without a mode, and the budget line.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "entries.h"

namespace rai::cfg {

namespace py = pybind11;

py::object format_human_count(py::object value);
py::object type_rule_entries(py::object entries);
py::object unset_module_entries(py::object entries, py::object resolved);
py::object build_budget_line(py::object entries, py::object resolved);

// The rules below are the only copies: the namespace's functions hand them
// what they read anew from the entries, the model and the configuration
// object, the frame loop what it holds for the run and the pass.

// An entry needs a mode when it lies in no replaced root, is no replaced
// root, owns parameters and has no mode.
inline bool needs_a_mode(bool in_replaced, bool is_replaced_root, bool owns_parameters, bool has_no_mode) {
    return !in_replaced && !is_replaced_root && owns_parameters && has_no_mode;
}

// The live count of a type rule counts the entries of its type that lie in
// no replaced root. `type_name()` is read only for those.
template <class TypeName>
void count_live_entry(py::dict &counts, bool in_replaced, TypeName &&type_name) {
    if (in_replaced) return;
    py::object name = type_name();
    PyObject *count = PyDict_GetItemWithError(counts.ptr(), name.ptr());
    if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object next = count ? py::reinterpret_borrow<py::object>(count) + py::int_(1) : py::int_(1);
    if (PyDict_SetItem(counts.ptr(), name.ptr(), next.ptr()) != 0) throw py::error_already_set();
}

// Appends the rules of one type-name list: its names sorted, each with the
// mode and its live count (0 for a type no live entry has).
void append_type_rules(py::list &rules, py::handle names, const char *mode, const py::dict &counts);

// The budget line: "+added" over the own parameters of the ramulated
// entries, "model" over those of every entry, each parameter object once in
// each sum. `own(i, visit)` calls `visit(key, numel)` for each own parameter
// of entry i, where `key` tells parameter objects apart as `Seen::insert`
// takes it and `numel()` gives the element count (asked only of a parameter
// not counted yet in that sum); `ramulated(i)` is asked after entry i's
// parameters were counted for the model, and entry i's are visited once more
// when it holds.
py::object budget_text(const py::object &added, const py::object &total_model_params);

// Adds a parameter's element count as `numel()` gives it; a caller that
// knows counts in another form adds its own overload.
inline void add_count(ElementSum &sum, const py::object &numel) { sum.add(numel); }

template <class Seen, class Own, class Ramulated>
py::object budget_line(size_t count, Seen seen_total, Seen seen_added, Own &&own, Ramulated &&ramulated) {
    ElementSum added, total;
    auto counting = [](Seen &seen, ElementSum &sum) {
        return [&seen, &sum](auto key, auto &&numel) {
            if (seen.insert(key)) add_count(sum, numel());
        };
    };
    for (size_t i = 0; i < count; ++i) {
        if ((i & 1023) == 1023) python::check_signals();
        own(i, counting(seen_total, total));
        if (ramulated(i)) own(i, counting(seen_added, added));
    }
    return budget_text(added.value(), total.value());
}

}  // namespace rai::cfg
