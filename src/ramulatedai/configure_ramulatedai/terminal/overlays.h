// Overlays: each renderer returns the overlay's lines; render_static_overlay
// turns them into the text of a frame.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// -- static overlay frame --
py::object render_static_overlay(py::object lines);
// -- end static overlay frame --

}  // namespace rai::cfg
