/*
 * Builds and spends a layer's call inputs as one tuple laid out the way the host's fast calls take
 * them. The two constructors fill it, from a fast call's argument vector or from the (positional,
 * keywords) pair a processor's pre returns. Each calling method goes through invoke, which copies
 * any leading values and then the held values into one argument array. It then hands that array to
 * call_module, call_method or vectorcall with the count of positional values and the keyword
 * names.
 */
#include "inputs.h"

#include <vector>

#include "members.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

// Room for the arguments of one call: on the stack for the common few.
class Stack {
  public:
    // Up to kSmall pointers live in the object itself; a larger call such as 1 + 2 leading + 20
    // held values = 23 uses the vector, and data_ points at whichever array is in use.
    explicit Stack(size_t n) : data_(small_) {
        if (n > kSmall) {
            large_.resize(n);
            data_ = large_.data();
        }
    }
    PyObject **data() { return data_; }

  private:
    static constexpr size_t kSmall = 16;
    PyObject *small_[kSmall];
    std::vector<PyObject *> large_;
    PyObject **data_;
};

}  // namespace

Inputs::Inputs(py::tuple values, Py_ssize_t positional, py::object kwnames)
    : values_(std::move(values)), positional_(positional), kwnames_(std::move(kwnames)) {}

// Each value gets a new reference in a tuple of its own, so the inputs stay alive after the
// caller's argument vector is gone; `args` holds nargs positional values followed by one value per
// keyword name.
Inputs::Inputs(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) : positional_(nargs) {
    Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *values = PyTuple_New(nargs + keywords);
    if (values == nullptr) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < nargs + keywords; ++i) PyTuple_SET_ITEM(values, i, Py_NewRef(args[i]));
    values_ = py::reinterpret_steal<py::tuple>(values);
    // With no keywords kwnames_ stays a null object, which invoke passes on as a null pointer.
    if (keywords > 0) kwnames_ = py::reinterpret_borrow<py::object>(kwnames);
}

// For example, pre returning ((x,), {"mask": m}) gives values (x, m), one positional value and
// kwnames ("mask",).
Inputs Inputs::from_pre_result(py::handle result) {
    auto [positional, keywords] = python::unpack_pair(result);
    py::object args = python::steal(PySequence_Tuple(positional.ptr()));
    py::object mapping = keywords;
    // A dict or dict subclass is read as it is; any other mapping needs keys() and is copied into
    // a new dict first, and the error text is the one the host gives for `**`.
    if (!PyDict_Check(keywords.ptr())) {
        if (!PyMapping_Check(keywords.ptr()) || PyObject_HasAttrString(keywords.ptr(), "keys") != 1) {
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(keywords.ptr())->tp_name);
            throw py::error_already_set();
        }
        mapping = py::dict();
        if (PyDict_Merge(mapping.ptr(), keywords.ptr(), 1) != 0) throw py::error_already_set();
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
    Py_ssize_t count = PyDict_GET_SIZE(mapping.ptr());
    py::object values = python::steal(PyTuple_New(nargs + count));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(values.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    py::object kwnames;
    if (count > 0) {
        kwnames = python::steal(PyTuple_New(count));
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t position = 0;
        Py_ssize_t i = 0;
        // Fast calls require text keyword names, so a key that is not a str raises TypeError here,
        // as `**` would.
        while (i < count && PyDict_Next(mapping.ptr(), &position, &key, &value)) {
            if (!PyUnicode_Check(key)) python::raise(PyExc_TypeError, "keywords must be strings");
            PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(key));
            PyTuple_SET_ITEM(values.ptr(), nargs + i, Py_NewRef(value));
            ++i;
        }
    }
    return Inputs(py::reinterpret_steal<py::tuple>(values.release()), nargs, kwnames);
}

py::object Inputs::invoke(Kind kind, PyObject *target, PyObject *name,
                          std::initializer_list<PyObject *> lead) const {
    Py_ssize_t total = count();
    Py_ssize_t leading = static_cast<Py_ssize_t>(lead.size());
    // One slot more than the values: the existing slot-0 rule below needs it.
    Stack stack(static_cast<size_t>(1 + leading + total));
    // Slot 0 stays free for the callee, as the fast-call protocol allows.
    PyObject **args = stack.data() + 1;
    Py_ssize_t at = 0;
    for (PyObject *first : lead) args[at++] = first;
    // The values are borrowed from values_, which this object keeps alive for the whole call.
    for (Py_ssize_t i = 0; i < total; ++i) args[at++] = value(i);
    // Leading values count as positional and come first; the keyword values stay last, in the same
    // order as kwnames. Example: lead {module}, values (a, b, k) with kwnames ("k",) gives args
    // [module, a, b, k] and nargs 3.
    Py_ssize_t nargs = leading + positional_;
    PyObject *kwnames = kwnames_ ? kwnames_.ptr() : nullptr;
    switch (kind) {
        case Kind::module:
            return rai::clean::call_module(args, nargs, kwnames);
        case Kind::method:
            return rai::clean::call_method(name, args, nargs, kwnames);
        default:
            return vectorcall(target, args, nargs, kwnames);
    }
}

py::object Inputs::call_module(PyObject *module) const {
    return invoke(Kind::module, nullptr, nullptr, {module});
}

// The object goes in as the first leading value; name is used only by the method kind.
py::object Inputs::call_method(PyObject *obj, PyObject *name) const {
    return invoke(Kind::method, nullptr, name, {obj});
}

py::object Inputs::call(PyObject *callable, std::initializer_list<PyObject *> lead) const {
    return invoke(Kind::plain, callable, nullptr, lead);
}

}  // namespace rai::clean
