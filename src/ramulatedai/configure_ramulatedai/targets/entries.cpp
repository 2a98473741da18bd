/*
 * Supplies the helpers declared in entries.h and the two host-facing entry functions. Calls to a
 * module's named_parameters(recurse=...) and a parameter's numel() go through vectorcall with
 * method names interned once. ParentFinder keeps a dict from each id to the latest position seen
 * with it. Count keeps a native long long when it can and the host object otherwise.
 * get_module_entries builds an EntryTable from the model and turns it into entry dicts.
 * get_parent_module_id keeps the parts of a dotted id between its first and last part. Every host
 * failure surfaces as py::error_already_set.
 */
#include "entries.h"

#include <vector>

#include "../terminal/pieces.h"
#include "tables.h"
#include "walk.h"

namespace rai::cfg {

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;
}

py::object named_parameters_iter(py::handle module, bool recurse) {
    static PyObject *const method = interned("named_parameters");
    // The tuple names the one keyword, and its value is the last item of the argument array.
    static PyObject *const keywords = PyTuple_Pack(1, interned("recurse"));
    if (keywords == nullptr) throw py::error_already_set();
    // One slot before the arguments, so the call may borrow it for `self`.
    PyObject *args[3] = {nullptr, module.ptr(), recurse ? Py_True : Py_False};
    // nargs is 1, counting only the module as self, so args[2] is taken as the value of `recurse`.
    PyObject *result =
        PyObject_VectorcallMethod(method, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
    if (result == nullptr) throw py::error_already_set();
    py::object pairs = py::reinterpret_steal<py::object>(result);
    // The call may return any iterable, such as a generator or a list, so an iterator is taken
    // from it before use.
    PyObject *iterator = PyObject_GetIter(pairs.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(iterator);
}

py::object numel_of(py::handle parameter) {
    static PyObject *const method = interned("numel");
    PyObject *args[2] = {nullptr, parameter.ptr()};
    PyObject *result =
        PyObject_VectorcallMethod(method, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

Py_ssize_t ParentFinder::next(const py::object &id, Py_ssize_t position) {
    Py_ssize_t found = -1;
    py::object parent_id = parent_of(id);
    if (!python::is_none(parent_id)) {
        // A null result without an error set only means the parent id has not been noted yet, so
        // `found` stays -1. The reference is borrowed from the dict.
        PyObject *at = PyDict_GetItemWithError(latest_.ptr(), parent_id.ptr());
        if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (at != nullptr) found = PyLong_AsSsize_t(at);
    }
    // Noting the id after the look-up overwrites any earlier position for it, so a repeated id
    // later resolves to its latest entry.
    if (PyDict_SetItem(latest_.ptr(), id.ptr(), py::int_(position).ptr()) != 0) throw py::error_already_set();
    return found;
}

// --- Count -----------------------------------------------------------------

Count Count::of(py::handle value) {
    Count count;
    // Only exact ints take the native path; a bool or another int subclass is kept as the host's
    // object.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A nonzero overflow means the value lies outside long long, and it falls through to be
        // kept as an object.
        if (overflow == 0) {
            count.native_ = v;
            return count;
        }
    }
    count.object_ = py::reinterpret_borrow<py::object>(value);
    return count;
}

py::object Count::object() const {
    if (object_) return object_;
    // A native count builds a new int on each call.
    return python::steal(PyLong_FromLongLong(native_));
}

bool Count::positive() const { return object_ ? pieces::positive(object_) : native_ > 0; }

void Count::add_to(ElementSum &total) const {
    if (object_)
        total.add(object_);
    else
        total.add(native_);
}

py::object get_module_entries(py::object model) { return entry_dicts(EntryTable(model)); }

py::object get_parent_module_id(py::object module_id) {
    // For str the middle is cut directly. For example, "a.b.c" gives first 1 and last 3, so the
    // result is ".b"; "a.b" has first equal to last and gives None.
    if (PyUnicode_Check(module_id.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(module_id.ptr());
        Py_ssize_t first = PyUnicode_FindChar(module_id.ptr(), '.', 0, n, 1);
        Py_ssize_t last = PyUnicode_FindChar(module_id.ptr(), '.', 0, n, -1);
        if (first == -2 || last == -2) throw py::error_already_set();
        if (first < 0 || first == last) return py::none();  // fewer than three parts
        PyObject *middle = PyUnicode_Substring(module_id.ptr(), first + 1, last);
        if (middle == nullptr) throw py::error_already_set();
        return py::str(".") + py::reinterpret_steal<py::object>(middle);
    }
    // Anything else goes the host's way: split, then join the middle parts.
    py::object parts = module_id.attr("split")(py::str("."));
    if (python::len(parts) < 3) return py::none();
    // This matches the str path even for empty parts: "a..b" splits into ['a', '', 'b'] and gives
    // ".", as the cut between the dots does.
    return py::str(".") + py::str(".").attr("join")(parts[py::slice(1, -1, 1)]);
}

}  // namespace rai::cfg
