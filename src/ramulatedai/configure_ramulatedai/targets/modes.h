// Mode resolution: every entry's effective mode, where it comes from, and the
// rule of its own that an ancestor's mode overrides.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object resolve_entry_modes(py::object entries);
py::object get_color_hex_for_mode(py::object mode);

}  // namespace rai::cfg
