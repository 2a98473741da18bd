// What a trained layer must hold for the walk to convert it: the members
// the converted layer reads at every call, of kinds it can use. A layer
// that falls short is refused before the walk enters it, with the reason.
#pragma once

#include <optional>
#include <string>

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

struct Unconvertible {
    PyObject *error_type;  // TypeError or ValueError
    std::string reason;    // "its layer_array is a list, ..."
};

// Why `layer` cannot be converted, or nothing when it can.
std::optional<Unconvertible> why_unconvertible(py::handle layer);

}  // namespace rai::clean
