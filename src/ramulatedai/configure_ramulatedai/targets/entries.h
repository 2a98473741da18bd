// Module entries: the flat, walk-ordered list of a model's modules (the root
// left out) that the whole configuration works on.
#pragma once

#include "../../_py/py.h"

#include <utility>

namespace rai::cfg {

namespace py = pybind11;

py::object get_module_entries(py::object model);
py::object get_parent_module_id(py::object module_id);

// `a, b = item` as the host does it: an exact two-item tuple is read
// directly, any other iterable is walked, and the host's own TypeError or
// ValueError is raised when it does not hold exactly two items.
std::pair<py::object, py::object> unpack_pair(py::handle item);

// record[key] for a ModuleEntry or a ModeRecord: a plain dict is read
// directly, any other mapping through its own subscription; a missing key
// is the host's KeyError.
py::object field(py::handle record, py::handle key);

// Sum of numel() over the parameters that module.named_parameters(recurse=...)
// yields, starting from 0.
py::object parameter_element_count(py::handle module, bool recurse);

}  // namespace rai::cfg
