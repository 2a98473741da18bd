// The rows of the Run settings screen: bucket rows, tier-sorted setting rows
// and the divider between the two tiers.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object build_run_items(py::object expanded_buckets);

}  // namespace rai::cfg
