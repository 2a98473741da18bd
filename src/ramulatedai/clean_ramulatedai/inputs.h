// The inputs of one evaluation of a layer, held in the form the host's
// fast calls take: positional values, then keyword values, and the keyword
// names. Every layer of a call gets the same inputs unless its processor
// replaces them, and a call handed to other threads keeps them alive there.
#pragma once

#include <initializer_list>

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

class Inputs {
  public:
    // From a fast call: `args` holds `nargs` positional values, then one
    // value per name of `kwnames` (which may be null).
    Inputs(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

    // What a dendrite processor's pre returned: a pair of the positional
    // inputs (any iterable, as `*` takes it) and the keyword inputs (a
    // mapping, as `**` takes it).
    static Inputs from_pre_result(py::handle result);

    // module(*inputs, **keywords), as a module call (its hooks run).
    py::object call_module(PyObject *module) const;
    // obj.name(*inputs, **keywords).
    py::object call_method(PyObject *obj, PyObject *name) const;
    // callable(*lead, *inputs, **keywords).
    py::object call(PyObject *callable, std::initializer_list<PyObject *> lead) const;

    Py_ssize_t count() const { return PyTuple_GET_SIZE(values_.ptr()); }
    PyObject *value(Py_ssize_t i) const { return PyTuple_GET_ITEM(values_.ptr(), i); }

  private:
    Inputs(py::tuple values, Py_ssize_t positional, py::object kwnames);

    enum class Kind { module, method, plain };
    py::object invoke(Kind kind, PyObject *target, PyObject *name,
                      std::initializer_list<PyObject *> lead) const;

    py::tuple values_;
    Py_ssize_t positional_;
    py::object kwnames_;
};

}  // namespace rai::clean
