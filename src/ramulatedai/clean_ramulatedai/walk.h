// The clean-up walk: converts every NRVLayer of a trained model, in place,
// into the converted-layer class bound to the module's ModuleType.
#pragma once

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

py::object get_pretrained_nrv_attr(py::object pretrained_dendrite, py::object member);
py::object get_pretrained_nrv_var(py::object pretrained_dendrite, py::object submodule_id);
py::object make_module(py::object module);
py::object refresh_nrv(py::object net, py::object depth, py::object name_so_far, py::object converted_list);
py::object refresh_net(py::object pretrained_dendrite);

}  // namespace rai::clean
