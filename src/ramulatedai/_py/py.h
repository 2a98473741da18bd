// Python idioms shared by both extension modules.
//
// Every function of the configuration and clean-up modules works on host
// objects: values and records stay Python objects, and the host modules the
// extension binds at load (json, os, re, termios, ...) are looked up in the
// extension's own namespace at each use, so that a rebinding is seen by the
// next call. This header is the one place that knows how.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

namespace rai::python {

namespace py = pybind11;
using namespace pybind11::literals;

// The namespace dict of the extension module that includes this header. Each
// extension is its own shared library with hidden symbols, so each has its own
// slot. The reference is leaked on purpose: module-level objects must outlive
// every static destructor that could run after the interpreter is gone.
inline PyObject *&namespace_slot() {
    static PyObject *dict = nullptr;
    return dict;
}

inline void bind_namespace(py::module_ &m) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    Py_INCREF(dict);
    namespace_slot() = dict;
}

// Raise a host exception of the given type with a message.
[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A name of the module namespace, looked up now (a missing name is the
// host's NameError, as a Python function's global look-up would give).
inline py::object ns(const char *name) {
    PyObject *value = PyDict_GetItemString(namespace_slot(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The same look-up by a name interned once, for the paths that run per call.
inline py::object ns(PyObject *interned_name) {
    PyObject *value = PyDict_GetItemWithError(namespace_slot(), interned_name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", interned_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

inline void ns_set(const char *name, py::handle value) {
    if (PyDict_SetItemString(namespace_slot(), name, value.ptr()) != 0) throw py::error_already_set();
}

// The configuration object, reached anew at every use.
inline py::object nvc() { return ns("GNR").attr("nvc"); }

// str(obj), len(obj), bool(obj) with host errors propagated.
inline py::str str(py::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

inline Py_ssize_t len(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

inline bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Identity with None.
inline bool is_none(py::handle obj) { return obj.ptr() == Py_None; }

// Value kinds, bool tested before int (a bool is an int to the host).
inline bool is_bool(py::handle obj) { return PyBool_Check(obj.ptr()); }
inline bool is_int(py::handle obj) { return !PyBool_Check(obj.ptr()) && PyLong_Check(obj.ptr()); }
inline bool is_float(py::handle obj) { return PyFloat_Check(obj.ptr()); }
inline bool is_list(py::handle obj) { return PyList_Check(obj.ptr()); }
inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// A new reference from the C API, or the pending host error.
inline py::object steal(PyObject *obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// text[start:end] of a str, by characters.
inline py::str substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *s = PyUnicode_Substring(text.ptr(), start, end);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Concatenate text pieces into one new string with a single allocation. Every
// piece must already be a str (a non-text piece raises the host's TypeError,
// as `+` on text would).
inline py::str join(std::initializer_list<py::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    for (py::handle part : parts) {
        if (!PyUnicode_Check(part.ptr())) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(part.ptr())->tp_name);
            throw py::error_already_set();
        }
        length += PyUnicode_GET_LENGTH(part.ptr());
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(part.ptr());
        if (m > maxchar) maxchar = m;
    }
    PyObject *out = PyUnicode_New(length, maxchar);
    if (out == nullptr) throw py::error_already_set();
    Py_ssize_t at = 0;
    for (py::handle part : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (n > 0 && PyUnicode_CopyCharacters(out, at, part.ptr(), 0, n) < 0) {
            Py_DECREF(out);
            throw py::error_already_set();
        }
        at += n;
    }
    return py::reinterpret_steal<py::str>(out);
}

// Is obj exactly the text of an ASCII literal? (False for anything but a str.)
inline bool text_is(py::handle obj, const char *ascii) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), ascii) == 0;
}

// Does the pending host error belong to the given exception family?
inline bool matches(const py::error_already_set &e, PyObject *family) { return e.matches(family); }

// The text of a caught host error: str(exception), never the traceback.
inline std::string error_text(const py::error_already_set &e) { return str(e.value()).cast<std::string>(); }

// getattr(obj, name) where only AttributeError means "missing"; every other
// error (a failing property, a keyboard interrupt) propagates.
inline std::optional<py::object> getattr_opt(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    throw py::error_already_set();
}

inline std::optional<py::object> getattr_opt(py::handle obj, const char *name) {
    return getattr_opt(obj, py::str(name));
}

// getattr(obj, name, None) where only AttributeError means "missing".
inline py::object getattr_or_none(py::handle obj, py::handle name) {
    return getattr_opt(obj, name).value_or(py::none());
}

// obj[key] the host's way: a plain dict is read directly (a missing key is
// the host's KeyError), anything else through its own subscription.
inline py::object item(py::handle obj, py::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    PyObject *value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

inline py::object item(py::handle obj, const char *key) { return item(obj, py::str(key)); }

// `a, b = obj` as the host does it: an exact two-item tuple is read
// directly, any other iterable is walked, and the host's own TypeError or
// ValueError (with its texts) is raised when it does not hold two items.
inline std::pair<py::object, py::object> unpack_pair(py::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1))};
    }
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *value = PyIter_Next(iterator.ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(value);
    }
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

inline bool callable(py::handle obj) { return PyCallable_Check(obj.ptr()) == 1; }

// Guard for one level of recursion through C++ frames: the host raises its
// RecursionError at its own limit instead of the C stack overflowing.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Let a pending Ctrl-C reach the host during long C++ loops.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// An object's own __dict__, or none (a null object) when it has none.
inline py::object instance_dict(PyObject *obj) {
    if (Py_TYPE(obj)->tp_dictoffset == 0) return py::object();
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(dict);
}

// dict[key] borrowed, or null when absent.
inline PyObject *dict_item(PyObject *dict, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// A text's code points, and a text made of code points (in its narrowest
// form).
inline std::u32string chars_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "expected a text");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

inline py::str str_of(const std::u32string &text) {
    PyObject *s =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace rai::python

// Define an extension module whose start-up errors reach the importer as
// themselves (a missing attribute stays an AttributeError, a keyboard
// interrupt stays a KeyboardInterrupt), rather than wrapped in an ImportError.
// The interpreter creates the module from its definition and then runs the
// body below once, as its execution step.
#define RAI_EXTENSION_MODULE(name, variable)                                                                \
    static void rai_module_body_##name(::pybind11::module_ &);                                              \
    static int rai_module_exec_##name(PyObject *module) {                                                   \
        try {                                                                                               \
            auto handle = ::pybind11::reinterpret_borrow<::pybind11::module_>(module);                      \
            rai_module_body_##name(handle);                                                                 \
            return 0;                                                                                       \
        } catch (::pybind11::error_already_set & e) {                                                       \
            e.restore();                                                                                    \
        } catch (const std::exception &e) {                                                                 \
            PyErr_SetString(PyExc_ImportError, e.what());                                                   \
        }                                                                                                   \
        return -1;                                                                                          \
    }                                                                                                       \
    static PyModuleDef_Slot rai_module_slots_##name[] = {                                                   \
        {Py_mod_exec, reinterpret_cast<void *>(&rai_module_exec_##name)}, {0, nullptr}};                    \
    static PyModuleDef rai_module_def_##name = {PyModuleDef_HEAD_INIT,   #name,   nullptr, 0,      nullptr, \
                                                rai_module_slots_##name, nullptr, nullptr, nullptr};        \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                                  \
        return PyModuleDef_Init(&rai_module_def_##name);                                                    \
    }                                                                                                       \
    static void rai_module_body_##name(::pybind11::module_ &variable)
