// The setting descriptions: buckets, their settings, help texts and tiers,
// read once per process from the description file beside the module.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _normalize_label(py::object label_text);
py::object load_description_data();
py::object get_setting_label(py::object setting_name);
py::object get_setting_description(py::object setting_name);
py::object get_bucket_description(py::object bucket_name);

// mapping.get(key, fallback) through the host, for records a caller may have
// shaped differently (a cache set by hand, a map without the field).
py::object map_get(py::handle mapping, py::handle key, py::handle fallback);

}  // namespace rai::cfg
