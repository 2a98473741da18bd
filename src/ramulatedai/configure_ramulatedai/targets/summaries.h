// Summaries of the current selection for the screens: the type rules with
// their live counts, the modules still without a mode, and the budget line.
#pragma once

#include "../../_py/py.h"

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

// Appends the rules of one type-name list: its names sorted, each with the
// mode and its live count (0 for a type no live entry has).
void append_type_rules(py::list &rules, py::handle names, const char *mode, const py::dict &counts);

// The budget line's text for the elements of the ramulated entries' own
// parameters ("+added") and of every entry's ("model").
py::object budget_text(const py::object &added, const py::object &total_model_params);

}  // namespace rai::cfg
