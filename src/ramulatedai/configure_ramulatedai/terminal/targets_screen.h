// The Targets screen: the module tree, one row per visible module, with the
// modules that still need a mode and the parameter budget of the selection.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// ScreenParts (header_lines, body_lines, footer_lines, focus) of the Targets
// screen for the visible entries, the cursor position and this pass's modes.
py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced);

}  // namespace rai::cfg
