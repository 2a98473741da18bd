/*
 * Reads members of nn.Module instances, and entries of ModuleList and ParameterList, straight from
 * their dicts while the object's class still uses torch's own look-up functions; any other object
 * goes through Python's generic protocol. learn_module_rules records those functions once, and
 * until it has finished, follows_module_rules is false, so every reader takes the generic road.
 * module_member walks the instance dict, then _parameters, _buffers and _modules, and answers
 * found, missing or unknown; member, member_if_any, length and item build on that answer.
 * call_method and call_module call the class's plain function with the object first, so no bound
 * method is made.
 */
#include "members.h"

#include "names.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

// torch.nn's own objects, as the module found them when it loaded. They are
// compared by identity only, and kept for the life of the process.
struct ModuleRules {
    // What nn.Module's class look-up finds for __getattribute__; a class follows the module rules
    // only while its own look-up finds this same object.
    PyObject *object_getattribute = nullptr;
    // Set last by learn_module_rules, so a non-null value means every other field is already in
    // place.
    PyObject *module_getattr = nullptr;
    PyTypeObject *module_list = nullptr;
    // A ModuleList is read from its dicts only while its class still finds these three objects, so
    // a class whose method was replaced is read through Python instead.
    PyObject *module_list_getitem = nullptr, *module_list_len = nullptr, *module_list_index = nullptr;
    PyTypeObject *parameter_list = nullptr;
    // tensor is Parameter's __base__; is_plain_tensor compares exact types against these two.
    PyTypeObject *tensor = nullptr, *parameter = nullptr;
    PyObject *parameter_list_getitem = nullptr, *parameter_list_len = nullptr,
             *parameter_list_index = nullptr;
};

// The only instance, zero-initialised and written only by learn_module_rules.
ModuleRules rules;

// Takes a reference that is never released, so the pointer stays valid for identity comparisons
// for the life of the process.
PyTypeObject *kept_type(py::handle cls) {
    if (!PyType_Check(cls.ptr())) python::raise(PyExc_ImportError, "torch.nn's modules are not classes");
    Py_INCREF(cls.ptr());
    return reinterpret_cast<PyTypeObject *>(cls.ptr());
}

// What the class gives for the name, as its look-up finds it.
PyObject *class_attribute(py::handle cls, PyObject *name) {
    if (!PyType_Check(cls.ptr())) python::raise(PyExc_ImportError, "torch.nn's modules are not classes");
    // Searches the class and its bases only, never the instance dict, and binds no descriptor; the
    // result is borrowed.
    PyObject *value = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_ImportError, "torch.nn's %R has no %U", cls.ptr(), name);
        throw py::error_already_set();
    }
    // The new reference is never released, so the stored object cannot be freed while it is
    // compared by identity.
    return Py_NewRef(value);
}

// The class looks members up as nn.Module does: object's __getattribute__,
// then nn.Module's own __getattr__.
bool follows_module_rules(PyTypeObject *tp) {
    // While the rules are still being learned, module_getattr is null, so this is false and every
    // reader falls back to the host.
    return rules.module_getattr != nullptr &&
           _PyType_Lookup(tp, names().dunder_getattr) == rules.module_getattr &&
           _PyType_Lookup(tp, names().dunder_getattribute) == rules.object_getattribute;
}

bool is_torch_container(PyTypeObject *tp, PyTypeObject *container, PyObject *getitem, PyObject *len,
                        PyObject *index) {
    // The type must be the container class itself, not a subclass, and each method must be the
    // recorded one, so a patched class fails this test.
    return tp == container && _PyType_Lookup(tp, names().dunder_getitem) == getitem &&
           _PyType_Lookup(tp, names().dunder_len) == len &&
           _PyType_Lookup(tp, names().get_abs_string_index) == index && follows_module_rules(tp);
}

bool is_module_list(PyObject *obj) {
    return is_torch_container(Py_TYPE(obj), rules.module_list, rules.module_list_getitem,
                              rules.module_list_len, rules.module_list_index);
}

bool is_parameter_list(PyObject *obj) {
    return is_torch_container(Py_TYPE(obj), rules.parameter_list, rules.parameter_list_getitem,
                              rules.parameter_list_len, rules.parameter_list_index);
}

// What obj.name gives by nn.Module's rules, read from obj's dicts.
enum class Found { value, missing, unknown };

// Sets `value` (a new reference) when found; `missing` where nn.Module's
// __getattr__ would raise AttributeError; `unknown` where the dicts cannot
// say (the class defines the name, a dict is not a plain dict): the host's
// own look-up then decides.
Found module_member(PyObject *obj, PyObject *name, PyObject *&value) {
    // Cleared first, so a caller that gets missing or unknown always sees null.
    value = nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    // Any class attribute with this name, such as a property, may take precedence over the
    // instance dict or come before __getattr__, so the dicts alone cannot give the answer.
    if (!follows_module_rules(tp) || _PyType_Lookup(tp, name) != nullptr) return Found::unknown;
    py::object dict = python::instance_dict(obj);
    // With no instance dict, or a dict subclass whose look-up may differ, the host decides.
    if (!dict || !PyDict_CheckExact(dict.ptr())) return Found::unknown;
    if (PyObject *own = python::dict_item(dict.ptr(), name)) {
        value = Py_NewRef(own);
        return Found::value;
    }
    // Searched in the same order as nn.Module.__getattr__, and the first hit wins: a name held in
    // both _buffers and _modules gives the buffer. A store that is absent is skipped.
    for (PyObject *store : {names().parameters, names().buffers, names().modules}) {
        PyObject *held = python::dict_item(dict.ptr(), store);
        if (held == nullptr) continue;
        // A store that is not a plain dict gives unknown rather than missing, because its own
        // look-up could still find the name.
        if (!PyDict_CheckExact(held)) return Found::unknown;
        if (PyObject *entry = python::dict_item(held, name)) {
            value = Py_NewRef(entry);
            return Found::value;
        }
    }
    // The name is in no dict, so nn.Module's __getattr__ would raise AttributeError.
    return Found::missing;
}

// Gives the value, or nullptr for both missing and unknown; a caller that gets null must ask the
// host.
PyObject *module_member(PyObject *obj, PyObject *name) {
    PyObject *value = nullptr;
    module_member(obj, name, value);
    return value;
}

// A container's own dict of entries by name (ModuleList's _modules).
PyObject *entries_of(PyObject *container) {
    // The entries come back as a borrowed reference into the container's _modules, or as null when
    // either dict is not a plain dict.
    py::object dict = python::instance_dict(container);
    if (!dict || !PyDict_CheckExact(dict.ptr())) return nullptr;
    PyObject *entries = python::dict_item(dict.ptr(), names().modules);
    return entries != nullptr && PyDict_CheckExact(entries) ? entries : nullptr;
}

// ParameterList's own count of entries, or -1 where it cannot be read plainly.
Py_ssize_t parameter_list_size(PyObject *list) {
    // Reads _size by the module rules. The result is stolen on the next line, so it is released on
    // every return below.
    PyObject *size = module_member(list, names().size);
    if (size == nullptr) return -1;
    py::object held = py::reinterpret_steal<py::object>(size);
    // Only an exact int is trusted; an int subclass, like an unreadable value, gives -1 and the
    // caller falls back to len().
    if (!PyLong_CheckExact(size)) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(size);
    // An overflowing or negative count gives -1. Any error it raised is cleared, so the fallback
    // starts with no error set.
    if (n < 0) {
        PyErr_Clear();
        return -1;
    }
    return n;
}

// The entry at a position of a torch container, by its own index rules
// (negative counts from the end); nullptr where the host is to decide (out
// of range, an entry under another name).
PyObject *container_entry(PyObject *seq, Py_ssize_t index) {
    // A ModuleList's count is the size of _modules, and each entry is keyed by the string of its
    // absolute index. With n=3, index -1 becomes 2 and key "2". If no entry has that key, null
    // lets the host's __getitem__ decide.
    if (is_module_list(seq)) {
        PyObject *entries = entries_of(seq);
        if (entries == nullptr) return nullptr;
        Py_ssize_t n = PyDict_GET_SIZE(entries);
        // Out of range gives null, so the host raises its own IndexError.
        if (index < -n || index >= n) return nullptr;
        PyObject *value = python::dict_item(entries, index_name(index < 0 ? index + n : index));
        return value != nullptr ? Py_NewRef(value) : nullptr;
    }
    if (is_parameter_list(seq)) {
        Py_ssize_t n = parameter_list_size(seq);
        if (n < 0 || index < -n || index >= n) return nullptr;
        // ParameterList entries are read through module_member under str(index), from the instance
        // dict or from its stores.
        return module_member(seq, index_name(index < 0 ? index + n : index));
    }
    return nullptr;
}

}  // namespace

// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite args[-1] during the call, so every
// caller must leave a writable slot just before args.
py::object vectorcall(PyObject *callable, PyObject **args, Py_ssize_t nargs, PyObject *kwnames) {
    return python::steal(PyObject_Vectorcall(
        callable, args, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

bool equal(py::handle a, py::handle b) {
    return python::truth(python::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// Sets module_getattr last, so follows_module_rules stays false until every field is set. If a
// look-up raises ImportError partway, the dict roads stay closed.
void learn_module_rules(py::handle nn) {
    py::object module = nn.attr("Module");
    py::object module_list = nn.attr("ModuleList");
    py::object parameter_list = nn.attr("ParameterList");
    const Names &name = names();
    rules.object_getattribute = class_attribute(module, name.dunder_getattribute);
    rules.module_list = kept_type(module_list);
    rules.module_list_getitem = class_attribute(module_list, name.dunder_getitem);
    rules.module_list_len = class_attribute(module_list, name.dunder_len);
    rules.module_list_index = class_attribute(module_list, name.get_abs_string_index);
    rules.parameter_list = kept_type(parameter_list);
    rules.parameter_list_getitem = class_attribute(parameter_list, name.dunder_getitem);
    rules.parameter_list_len = class_attribute(parameter_list, name.dunder_len);
    rules.parameter_list_index = class_attribute(parameter_list, name.get_abs_string_index);
    rules.module_getattr = class_attribute(module, name.dunder_getattr);
    py::object parameter = nn.attr("Parameter");
    rules.parameter = kept_type(parameter);
    rules.tensor = kept_type(parameter.attr("__base__"));
}

// Compares exact types only; before the rules are learned, tensor is null and this is false.
bool is_plain_tensor(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    return tp == rules.tensor || tp == rules.parameter;
}

// A found value is returned, missing gives nullopt, and unknown asks the host through getattr_opt.
std::optional<py::object> member_if_any(PyObject *obj, PyObject *name) {
    PyObject *value = nullptr;
    switch (module_member(obj, name, value)) {
        case Found::value:
            return py::reinterpret_steal<py::object>(value);
        case Found::missing:
            return std::nullopt;
        default:
            return python::getattr_opt(obj, name);
    }
}

// A null from module_member covers both missing and unknown; PyObject_GetAttr then decides,
// raising the host's AttributeError when the member is absent.
py::object member(PyObject *obj, PyObject *name) {
    if (PyObject *value = module_member(obj, name)) return py::reinterpret_steal<py::object>(value);
    return python::steal(PyObject_GetAttr(obj, name));
}

bool class_member_is(PyObject *obj, PyObject *name, PyObject *expected) {
    PyTypeObject *tp = Py_TYPE(obj);
    // True only if the class look-up finds expected, the class keeps the module rules, and the
    // instance dict, when there is one, lacks the name.
    if (_PyType_Lookup(tp, name) != expected || !follows_module_rules(tp)) return false;
    py::object dict = python::instance_dict(obj);
    if (!dict) return true;
    int shadowed = PyDict_Contains(dict.ptr(), name);
    // PyDict_Contains can raise, for example from a key's __eq__; that error propagates.
    if (shadowed < 0) throw py::error_already_set();
    return shadowed == 0;
}

// Exact lists use their size directly, a ModuleList uses its _modules size, and a ParameterList
// uses its _size. Anything else, or an unreadable count, goes through len().
Py_ssize_t length(PyObject *seq) {
    if (PyList_CheckExact(seq)) return PyList_GET_SIZE(seq);
    if (is_module_list(seq)) {
        if (PyObject *entries = entries_of(seq)) return PyDict_GET_SIZE(entries);
    } else if (is_parameter_list(seq)) {
        Py_ssize_t n = parameter_list_size(seq);
        if (n >= 0) return n;
    }
    return python::len(seq);
}

py::object item(PyObject *seq, Py_ssize_t index) {
    if (PyList_CheckExact(seq)) {
        Py_ssize_t n = PyList_GET_SIZE(seq);
        // Counts a negative index from the end: with n=4, index -1 becomes 3. An index still out
        // of range falls through, so the list raises its own IndexError.
        Py_ssize_t at = index < 0 ? index + n : index;
        if (at >= 0 && at < n) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, at));
    } else if (PyObject *value = container_entry(seq, index)) {
        return py::reinterpret_steal<py::object>(value);
    }
    // Every other case becomes seq[int(index)] through the host.
    py::object key = python::steal(PyLong_FromSsize_t(index));
    return python::steal(PyObject_GetItem(seq, key.ptr()));
}

py::object item(PyObject *seq, PyObject *key) {
    // Only an exact int that fits in Py_ssize_t takes the index road; a bool or an int subclass
    // goes to the generic look-up.
    if (PyLong_CheckExact(key)) {
        int overflow = 0;
        long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow == 0 && !(index == -1 && PyErr_Occurred()) && index >= PY_SSIZE_T_MIN &&
            index <= PY_SSIZE_T_MAX)
            return item(seq, static_cast<Py_ssize_t>(index));
        // Clears the overflow error, if any, so the generic look-up runs with no error set.
        PyErr_Clear();
    }
    return python::steal(PyObject_GetItem(seq, key));
}

void set_item(PyObject *seq, Py_ssize_t index, PyObject *value) {
    // A negative or out-of-range index on a list goes to PyObject_SetItem, so negative counting
    // and IndexError are the list's own.
    if (PyList_CheckExact(seq) && index >= 0 && index < PyList_GET_SIZE(seq)) {
        // PyList_SetItem steals a reference and releases the old item, hence Py_NewRef.
        PyList_SetItem(seq, index, Py_NewRef(value));
        return;
    }
    py::object key = python::steal(PyLong_FromSsize_t(index));
    if (PyObject_SetItem(seq, key.ptr(), value) != 0) throw py::error_already_set();
}

void set_item(PyObject *seq, PyObject *key, PyObject *value) {
    if (PyList_CheckExact(seq) && PyLong_CheckExact(key)) {
        Py_ssize_t index = PyLong_AsSsize_t(key);
        // An index too large for Py_ssize_t is cleared here and handed to PyObject_SetItem, which
        // raises the list's own error.
        if (index == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else if (index >= 0 && index < PyList_GET_SIZE(seq)) {
            PyList_SetItem(seq, index, Py_NewRef(value));
            return;
        }
    }
    if (PyObject_SetItem(seq, key, value) != 0) throw py::error_already_set();
}

py::object call_method(PyObject *name, PyObject **args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *obj = args[0];
    PyTypeObject *tp = Py_TYPE(obj);
    // For other classes, PyObject_VectorcallMethod does the whole look-up and call.
    if (!follows_module_rules(tp))
        return python::steal(PyObject_VectorcallMethod(
            name, args, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    // A plain function of the class, not shadowed by the instance, is what
    // the look-up would bind: call it with obj first, without binding.
    PyObject *found = _PyType_Lookup(tp, name);
    // Types flagged with Py_TPFLAGS_METHOD_DESCRIPTOR, such as Python functions, give the same
    // result called unbound with obj first as called bound. The function is held across
    // PyDict_Contains, which can run code.
    if (found != nullptr && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        py::object function = py::reinterpret_borrow<py::object>(found);
        py::object dict = python::instance_dict(obj);
        int shadowed = dict ? PyDict_Contains(dict.ptr(), name) : 0;
        if (shadowed < 0) throw py::error_already_set();
        if (shadowed == 0) return vectorcall(function.ptr(), args, nargs, kwnames);
    }
    // Otherwise, for a shadowed name, a non-method descriptor or a member held in a dict, the
    // member is read and called without obj. args[0] then serves as the callee's free slot.
    py::object bound = member(obj, name);
    return vectorcall(bound.ptr(), args + 1, nargs - 1, kwnames);
}

py::object call_module(PyObject **args, Py_ssize_t nargs, PyObject *kwnames) {
    // module(...) is type(module).__call__(module, ...); for a class whose
    // __call__ is a Python function (nn.Module's), that function is called
    // directly, without the argument tuple and dict of the generic call.
    PyObject *call = _PyType_Lookup(Py_TYPE(args[0]), names().dunder_call);
    // Only an exact Python function is called unbound; any other __call__ goes through the
    // module's own vectorcall.
    if (call != nullptr && PyFunction_Check(call)) {
        py::object function = py::reinterpret_borrow<py::object>(call);
        return vectorcall(function.ptr(), args, nargs, kwnames);
    }
    return vectorcall(args[0], args + 1, nargs - 1, kwnames);
}

py::object call_method0(PyObject *obj, PyObject *name) {
    // The leading null is the free args[-1] slot that PY_VECTORCALL_ARGUMENTS_OFFSET lets the
    // callee use.
    PyObject *args[2] = {nullptr, obj};
    return call_method(name, args + 1, 1, nullptr);
}

py::object call_method1(PyObject *obj, PyObject *name, PyObject *arg) {
    PyObject *args[3] = {nullptr, obj, arg};
    return call_method(name, args + 1, 2, nullptr);
}

}  // namespace rai::clean
