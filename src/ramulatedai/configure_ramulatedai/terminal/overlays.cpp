#include "overlays.h"

namespace rai::cfg {

// -- static overlay frame --
py::object render_static_overlay(py::object lines) {
    PyObject *text = PyUnicode_Join(py::str("\n").ptr(), lines.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}
// -- end static overlay frame --

}  // namespace rai::cfg
