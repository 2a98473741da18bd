// The clean-up module: imports, the module flags and the converted-layer class.
#include "../_py/py.h"

namespace py = pybind11;
namespace host = rai::host;

PYBIND11_MODULE(clean_ramulatedai, m) {
    host::bind_namespace(m);
    py::options options;
    options.disable_function_signatures();

    py::object package = py::module_::import("builtins").attr("__import__")(
        "ramulatedai", py::none(), py::none(), py::make_tuple("globals_ramulatedai"), 0);
    m.attr("GNR") = package.attr("globals_ramulatedai");
    m.attr("doing_threading") = false;
}
