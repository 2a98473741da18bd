// Key predicates and the raw single-key reader.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object is_up_key(py::object key);
py::object is_down_key(py::object key);
py::object is_left_key(py::object key);
py::object is_right_key(py::object key);
py::object is_page_up_key(py::object key);
py::object is_page_down_key(py::object key);
py::object is_delete_key(py::object key);
py::object is_enter_key(py::object key);
py::object is_tab_key(py::object key);
py::object is_select_key(py::object key);
py::object is_home_key(py::object key);
py::object is_end_key(py::object key);

// Does `key` have the role that `predicate` (one of the above) names?
inline bool key_is(py::object (*predicate)(py::object), py::handle key) {
    return host::truth(predicate(py::reinterpret_borrow<py::object>(key)));
}

py::object read_single_key();

}  // namespace rai::cfg
