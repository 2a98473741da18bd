// Summaries of the current selection for the screens: the type rules with
// their live counts, the modules still without a mode, and the budget line.
#pragma once

#include "../../_py/py.h"
#include "entries.h"
#include "modes.h"

namespace rai::cfg {

namespace py = pybind11;

py::object format_human_count(py::object value);
py::object type_rule_entries(py::object entries);
py::object unset_module_entries(py::object entries, py::object resolved);
py::object build_budget_line(py::object entries, py::object resolved);

// A module that needs a mode: it owns parameters, is neither a replaced root
// nor inside one, and has no mode (`eff` is None).
inline bool needs_a_mode(bool owns_params, bool is_replaced_root, bool in_replaced, PyObject *eff) {
    return owns_params && !is_replaced_root && !in_replaced && eff == Py_None;
}

// The same queries over a usable entry table and this pass's modes: the same
// results from the same calls to the configuration object and the model.
py::object table_type_rules(const EntryTable &table);
Py_ssize_t unset_module_count(const EntryTable &table, const FrameModes &modes);
py::object table_budget_line(const EntryTable &table, const FrameModes &modes);

}  // namespace rai::cfg
