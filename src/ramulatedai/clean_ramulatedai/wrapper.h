// The converted-layer class: a torch.nn.Module subclass whose methods are C++
// functions. It evaluates a trained layer's dendrite layers and final layer,
// optionally one thread per layer, and mixes the outputs through the layer's
// skip weights.
#pragma once

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// Builds the class "NRVModulePyThread" (base torch.nn.Module) for the module
// `m`, with the methods __init__, process_and_forward, process_and_pre and
// forward in that order.
py::object make_wrapper_class(py::module_ &m);

// The methods, as the class binds them (self first).
py::object process_and_forward(py::object self, py::args args2, py::kwargs kwargs2);
py::object process_and_pre(py::object self, py::args args, py::kwargs kwargs);
py::object forward(py::object self, py::args args, py::kwargs kwargs);

}  // namespace rai::clean
