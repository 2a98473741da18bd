// The default of a setting, as its description names it ("... Default: 5."),
// and whether a value is other than it.
#pragma once

#include <optional>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// The text after the last "Default: " of the setting's description, without
// the full stop that ends it; none when the description names no default.
std::optional<py::str> described_default(py::handle setting_name);

// Whether `value` is not the default that the description names: a flag or
// a number compared with the default read as the value's kind, any other
// value by its display text. False when no default is named, or when the
// named one cannot be read as the value's kind.
bool differs_from_default(py::handle setting_name, py::handle value);

}  // namespace rai::cfg
