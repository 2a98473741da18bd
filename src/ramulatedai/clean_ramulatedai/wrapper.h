// The converted-layer class: a torch.nn.Module subclass whose methods are C++
// functions. It evaluates a trained layer's dendrite layers and final layer,
// side by side on worker threads where threading is on and it pays, and
// mixes the outputs through the layer's skip weights.
#pragma once

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// Builds the class "NRVModulePyThread" (base torch.nn.Module) for the module
// `m`, with the methods __init__, process_and_forward, process_and_pre and
// forward in that order.
py::object make_wrapper_class(py::module_ &m);

// Whether the converted layer uses a processor: a dendrite layer's when it
// compares unequal to None, the final layer's when it is not None itself.
bool processor_in_use(PyObject *processor, bool of_final_layer);

}  // namespace rai::clean
