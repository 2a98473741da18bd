// The check that a configuration run can drive the terminal of this process.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _distributed_rank();
py::object require_interactive_session();

}  // namespace rai::cfg
