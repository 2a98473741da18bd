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

}  // namespace rai::cfg
