// The Run settings screen: run-wide settings grouped in buckets.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// ScreenParts (header_lines, body_lines, footer_lines, focus) of the Run
// settings screen, one body line per row of `items`.
py::object render_run_settings_lines(py::object items, py::object selected_index, py::object describe_name);

}  // namespace rai::cfg
