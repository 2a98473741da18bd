// Reading a layer's members and calling its modules by the cheapest road
// that still reads everything anew.
//
// A module's members live in its own dicts: plain attributes in the
// instance dict, parameters, buffers and submodules in _parameters,
// _buffers and _modules, which nn.Module.__getattr__ searches after the
// ordinary look-up fails. Going through getattr costs a failed look-up and a
// Python call each time; reading the dicts in the same order gives the same
// object. The containers ModuleList and ParameterList are read the same way.
// Each road is taken only while the class still follows those rules (its
// look-up functions are torch's own, and the class itself does not define
// the name); any other object, a subclass among them, is read through the
// host's own protocol, so the result is always what Python would give.
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// Takes note of torch.nn's own look-up functions, once, when the module loads.
void learn_module_rules(py::handle nn);

// Whether obj is a torch.Tensor or an nn.Parameter itself (not of a
// subclass, whose own methods may do otherwise).
bool is_plain_tensor(PyObject *obj);

// obj.name; std::nullopt where the host raises AttributeError (missing).
std::optional<py::object> member_if_any(PyObject *obj, PyObject *name);

// obj.name; a missing member raises the host's AttributeError.
py::object member(PyObject *obj, PyObject *name);

// Whether obj.name is `expected` itself, found on obj's class and neither
// overridden by a subclass nor shadowed by the instance.
bool class_member_is(PyObject *obj, PyObject *name, PyObject *expected);

// len(seq), seq[key] (key any index object) and seq[index].
Py_ssize_t length(PyObject *seq);
py::object item(PyObject *seq, PyObject *key);
py::object item(PyObject *seq, Py_ssize_t index);

// seq[key] = value.
void set_item(PyObject *seq, PyObject *key, PyObject *value);
void set_item(PyObject *seq, Py_ssize_t index, PyObject *value);

// callable(*args) in the vectorcall form: `args[-1]` is free for the
// callee's use, keyword values follow the `nargs` positional ones.
py::object vectorcall(PyObject *callable, PyObject **args, Py_ssize_t nargs, PyObject *kwnames);

// obj.name(*args) and module(*args) in the vectorcall form: `args[0]` is
// obj (or the module), `args[-1]` is free for the callee's use, `nargs`
// counts obj, keyword values follow the positional ones. No bound method is
// made where the host's rules allow it.
py::object call_method(PyObject *name, PyObject **args, Py_ssize_t nargs, PyObject *kwnames);
py::object call_module(PyObject **args, Py_ssize_t nargs, PyObject *kwnames);

// obj.name() and obj.name(arg).
py::object call_method0(PyObject *obj, PyObject *name);
py::object call_method1(PyObject *obj, PyObject *name, PyObject *arg);

// a == b, taken as the host takes it in a condition: the object's own ==
// decides even for an object compared with itself.
bool equal(py::handle a, py::handle b);

}  // namespace rai::clean
