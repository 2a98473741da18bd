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

// The module's own reader as bound at load, so that a run can tell it from a
// reader bound in its place (which does its own waiting).
void remember_module_key_reader(py::handle reader);
bool is_module_key_reader(py::handle reader);

// Is a key already waiting on descriptor `fd` (typed, or left over from the
// bytes of the last one)?
bool key_is_waiting(const py::object &fd);
// Wait, without a time-out, until a key can be read on `fd` (true) or the
// descriptor `wake` becomes readable first (false).
bool wait_for_key_or(const py::object &fd, const py::object &wake);

}  // namespace rai::cfg
