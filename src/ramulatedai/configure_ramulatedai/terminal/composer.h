// The scrolling composer: header, a window of the body that keeps the focus
// in view, and footer, measured in terminal rows.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start, py::object focus);

}  // namespace rai::cfg
