// Recurring marks of the screens: the tab bar, the mode verb, the mode block
// and the five-column marker at the front of every Targets row.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object render_tab_bar(py::object active_screen);
py::object mode_verb(py::object mode);
py::object make_target_marker(py::object entry, py::object record);
py::object make_block(py::object mode);

}  // namespace rai::cfg
