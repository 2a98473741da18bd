// Alternate screen buffer: entered when a configuration run starts, left when it ends.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object enter_alternate_screen();
py::object exit_alternate_screen();

}  // namespace rai::cfg
