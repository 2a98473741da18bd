#include "walk.h"

#include <unordered_map>

namespace rai::cfg {

namespace {

// The walk methods of the tensor library's module class, as the module found
// them when it loaded: the function objects and their code. Never released.
struct ModuleMethods {
    PyObject *module_class = nullptr;
    PyObject *parameter_class = nullptr;
    PyObject *functions[3] = {nullptr, nullptr, nullptr};
    PyObject *codes[3] = {nullptr, nullptr, nullptr};
};

const char *const kMethodNames[3] = {"named_modules", "named_parameters", "_named_members"};
enum Method { kNamedModules = 0, kNamedParameters = 1, kNamedMembers = 2 };

ModuleMethods &noted() {
    static ModuleMethods *methods = new ModuleMethods();
    return *methods;
}

// Held while the walk reads the dicts itself: a module it cannot read so
// sends it back to the general walk.
struct NotPlain {};

// What the walk may read itself, for the run's classes and the library as
// it stands now.
class PlainRules {
  public:
    PlainRules() {
        const ModuleMethods &m = noted();
        if (m.module_class == nullptr) return;
        PyObject *own = reinterpret_cast<PyTypeObject *>(m.module_class)->tp_dict;
        for (int k = 0; k < 3; ++k) {
            PyObject *now = PyDict_GetItemString(own, kMethodNames[k]);
            if (now == nullptr) return;
            PyObject *code = PyObject_GetAttrString(now, "__code__");
            if (code == nullptr) {
                PyErr_Clear();
                return;
            }
            const bool same = code == m.codes[k];
            Py_DECREF(code);
            if (!same) return;
            functions_[k] = now;
        }
        object_getattribute_ = python::steal(
            PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__getattribute__"));
        usable_ = true;
    }

    // The class walks and keeps its children as the library does: its
    // named_modules is the library's, attributes are found the ordinary
    // way, and it hashes by identity.
    bool walks_plainly(PyTypeObject *type) { return kinds(type).walk; }
    // The class yields its own parameters as the library does.
    bool yields_plainly(PyTypeObject *type) { return kinds(type).params; }
    bool is_plain_parameter(PyObject *value) const {
        return reinterpret_cast<PyObject *>(Py_TYPE(value)) == noted().parameter_class;
    }
    bool usable() const { return usable_; }

  private:
    struct Kinds {
        bool walk = false, params = false;
    };

    Kinds kinds(PyTypeObject *type) {
        auto found = kinds_.find(type);
        if (found != kinds_.end()) return found->second;
        Kinds kinds;
        if (usable_) kinds = classify(type);
        kinds_.emplace(type, kinds);
        return kinds;
    }

    bool has_method(PyTypeObject *type, int k) const {
        PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), kMethodNames[k]);
        if (found == nullptr) {
            PyErr_Clear();
            return false;
        }
        const bool same = found == functions_[k];
        Py_DECREF(found);
        return same;
    }

    bool lacks_class_attribute(PyTypeObject *type, const char *name) const {
        PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), name);
        if (found == nullptr) {
            PyErr_Clear();
            return true;
        }
        Py_DECREF(found);
        return false;
    }

    Kinds classify(PyTypeObject *type) const {
        Kinds kinds;
        int sub = PyObject_IsSubclass(reinterpret_cast<PyObject *>(type), noted().module_class);
        if (sub < 0) PyErr_Clear();
        if (sub != 1 || type->tp_hash != PyBaseObject_Type.tp_hash) return kinds;
        PyObject *getattribute =
            PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__getattribute__");
        if (getattribute == nullptr) {
            PyErr_Clear();
            return kinds;
        }
        const bool plain_lookup = getattribute == object_getattribute_.ptr();
        Py_DECREF(getattribute);
        if (!plain_lookup) return kinds;
        kinds.walk = has_method(type, kNamedModules) && lacks_class_attribute(type, "_modules");
        kinds.params = has_method(type, kNamedParameters) && has_method(type, kNamedMembers) &&
                       lacks_class_attribute(type, "_parameters");
        return kinds;
    }

    bool usable_ = false;
    PyObject *functions_[3] = {nullptr, nullptr, nullptr};
    py::object object_getattribute_;
    std::unordered_map<PyTypeObject *, Kinds> kinds_;
};

// Interned texts the walk looks up: their hashes are kept with them.
PyObject *key_text(int which) {
    static PyObject *const keys[] = {interned("named_modules"),  interned("named_parameters"),
                                     interned("_named_members"), interned("_modules"),
                                     interned("_parameters"),    interned(".")};
    return keys[which];
}
enum { kModulesKey = 3, kParametersKey = 4, kDot = 5 };

// The instance's own dict, where the library keeps _modules and _parameters.
// dict[key] when it is an exact dict, else null. The method names of the
// walk must not be set on the instance either.
PyObject *plain_member(const py::object &dict, int key, std::initializer_list<int> methods) {
    if (!dict || !PyDict_CheckExact(dict.ptr())) return nullptr;
    for (int k : methods)
        if (python::dict_item(dict.ptr(), key_text(k)) != nullptr) return nullptr;
    PyObject *member = python::dict_item(dict.ptr(), key_text(key));
    return member != nullptr && PyDict_CheckExact(member) ? member : nullptr;
}

Count dots_in(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t count = PyUnicode_Count(text, key_text(kDot), 0, n);
    if (count < 0) throw py::error_already_set();
    return Count(count);
}

// name.count("."), directly for a text.
Count dot_count(py::handle name) {
    if (PyUnicode_Check(name.ptr())) return dots_in(name.ptr());
    return Count::of(name.attr("count")(py::str(".")));
}

class Walker {
  public:
    explicit Walker(ModuleWalk &out) : out_(out) {}

    // The walk over the dicts, from the root; NotPlain when a module needs
    // its own methods.
    void walk_plainly(py::handle model) {
        if (!rules_.usable() || !rules_.walks_plainly(Py_TYPE(model.ptr()))) throw NotPlain{};
        out_.ids_follow_the_tree = true;
        out_.walked_itself = true;
        out_.rows.reserve(4096);
        out_.parameters.reserve(4096);
        visit(model.ptr(), py::str(""), true, -1, 0);
        // The modules that yield their own parameters their own way are asked
        // once the walk is known to stand: a walk given up asks nothing.
        if (deferred_.empty()) return;
        for (size_t i : deferred_) {
            spans_[i].first = static_cast<uint32_t>(out_.parameters.size());
            call_own_parameters(out_.rows[i]);
            spans_[i].second = static_cast<uint32_t>(out_.parameters.size());
        }
        // Each entry's parameters then follow the ones before it.
        std::vector<EntryParameter> ordered;
        ordered.reserve(out_.parameters.size());
        for (size_t i = 0; i < out_.rows.size(); ++i) {
            out_.rows[i].params_begin = static_cast<uint32_t>(ordered.size());
            for (uint32_t k = spans_[i].first; k < spans_[i].second; ++k)
                ordered.push_back(std::move(out_.parameters[k]));
        }
        out_.parameters = std::move(ordered);
    }

    // The general walk: the model's named_modules(remove_duplicate=False).
    void walk_generally(py::handle model) {
        out_ = ModuleWalk();
        parameter_numbers_ = IdentityNumbers();
        type_numbers_.clear();
        last_type_ = nullptr;
        spans_.clear();
        deferred_.clear();
        py::object pairs = model.attr("named_modules")(py::arg("remove_duplicate") = false);
        py::str root_name(""), dot(".");
        size_t walked = 0;
        for (py::handle item : pairs) {
            if ((++walked & 1023) == 0) python::check_signals();
            auto [name, module] = unpack_pair(item);
            int is_root = PyObject_RichCompareBool(name.ptr(), root_name.ptr(), Py_EQ);
            if (is_root < 0) throw py::error_already_set();
            if (is_root) continue;
            EntryRow row;
            row.id = dot + name;
            if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(row.id.ptr()))
                out_.odd_names.emplace_back(static_cast<uint32_t>(out_.rows.size()), name);
            row.module = module;
            row.type = type_of(module.ptr());
            row.depth = dot_count(name);
            read_own_parameters(row);
            out_.rows.push_back(std::move(row));
        }
    }

    void finish() { out_.distinct_parameters = parameter_numbers_.count(); }

  private:
    // `dots`: the dots in the module's name.
    void visit(PyObject *module, const py::str &id, bool name_empty, int32_t parent, Py_ssize_t dots) {
        py::object dict = python::instance_dict(module);
        PyObject *children = plain_member(dict, kModulesKey, {kNamedModules});
        if (children == nullptr) throw NotPlain{};
        int32_t me = parent;
        if (!name_empty) {
            me = static_cast<int32_t>(out_.rows.size());
            // Filled where it stands: the rows below it come after.
            EntryRow &row = out_.rows.emplace_back();
            row.id = id;
            row.module = py::reinterpret_borrow<py::object>(module);
            row.type = type_of(module);
            row.depth = Count(dots);
            row.walk_parent = parent;
            row.name = current_name_;
            const uint32_t begin = static_cast<uint32_t>(out_.parameters.size());
            if (!read_plainly(row, dict)) deferred_.push_back(static_cast<size_t>(me));
            spans_.emplace_back(begin, static_cast<uint32_t>(out_.parameters.size()));
            if ((out_.rows.size() & 1023) == 0) python::check_signals();
        }
        // The dict is held for the loop: a key's text is read while it is.
        py::object held = py::reinterpret_borrow<py::object>(children);
        PyObject *key, *child;
        Py_ssize_t at = 0;
        while (PyDict_Next(children, &at, &key, &child)) {
            if (child == Py_None) continue;
            if (!PyUnicode_CheckExact(key) || !rules_.walks_plainly(Py_TYPE(child))) throw NotPlain{};
            const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
            Py_ssize_t key_dots = 0;
            if (length == 0) {
                out_.ids_follow_the_tree = false;
            } else if (PyUnicode_FindChar(key, '.', 0, length, 1) != -1) {
                out_.ids_follow_the_tree = false;
                key_dots = dots_in(key).value();
            }
            // The child's name is the parent's, ".", the key; its id the
            // same behind a leading ".". A name that is empty still stands
            // for the root: its children's names start afresh.
            const bool child_empty = name_empty && length == 0;
            py::str child_id = name_empty
                                   ? (child_empty ? py::str("") : python::join({dot_, py::handle(key)}))
                                   : python::join({id, dot_, py::handle(key)});
            current_name_ = name_number(key);
            if (Py_EnterRecursiveCall(" while walking the module tree") != 0) throw py::error_already_set();
            try {
                visit(child, child_id, child_empty, me, name_empty ? key_dots : dots + 1 + key_dots);
            } catch (...) {
                Py_LeaveRecursiveCall();
                throw;
            }
            Py_LeaveRecursiveCall();
        }
        if (!name_empty) out_.rows[static_cast<size_t>(me)].end = static_cast<int32_t>(out_.rows.size());
    }

    // The module's own parameters as named_parameters(recurse=False)
    // yields them: from its dict when it keeps them as the library does,
    // else through the call.
    void read_own_parameters(EntryRow &row) {
        py::object own = rules_.usable() ? python::instance_dict(row.module.ptr()) : py::object();
        if (!read_plainly(row, own)) call_own_parameters(row);
    }

    void take_parameter(py::handle parameter, const Count &numel) {
        const uint32_t number = static_cast<uint32_t>(parameter_numbers_.number(parameter.ptr()));
        out_.parameters.push_back({py::reinterpret_borrow<py::object>(parameter), numel, number});
    }

    void call_own_parameters(EntryRow &row) {
        row.params_begin = static_cast<uint32_t>(out_.parameters.size());
        ElementSum total;
        for_each_parameter(row.module, false, [&](py::handle parameter) {
            Count numel = Count::of(numel_of(parameter));
            numel.add_to(total);
            take_parameter(parameter, numel);
        });
        row.direct = Count::of(total.value());
    }

    // The parameters of the module's dict, when it keeps them as the library
    // does; false (nothing kept) when it does not.
    bool read_plainly(EntryRow &row, const py::object &dict) {
        const size_t begin = out_.parameters.size();
        row.params_begin = static_cast<uint32_t>(begin);
        if (!rules_.usable() || !rules_.yields_plainly(Py_TYPE(row.module.ptr()))) return false;
        PyObject *params = plain_member(dict, kParametersKey, {kNamedParameters, kNamedMembers});
        if (params == nullptr) return false;
        // Read whole before any is kept: a dict the walk cannot read so
        // leaves nothing behind.
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(params, &at, &key, &value))
            if (value != Py_None && (!PyUnicode_CheckExact(key) || !rules_.is_plain_parameter(value)))
                return false;
        py::object held = py::reinterpret_borrow<py::object>(params);
        long long total = 0;
        bool native = true;
        at = 0;
        while (PyDict_Next(params, &at, &key, &value)) {
            if (value == Py_None) continue;
            // A parameter held under two names is yielded once.
            bool again = false;
            for (size_t k = begin; k < out_.parameters.size() && !again; ++k)
                again = out_.parameters[k].object.ptr() == value;
            if (again) continue;
            Count numel = Count::of(numel_of(value));
            if (!numel.native() || __builtin_add_overflow(total, numel.value(), &total)) native = false;
            take_parameter(value, numel);
        }
        if (native) {
            row.direct = Count(total);
        } else {
            ElementSum sum;
            for (size_t k = begin; k < out_.parameters.size(); ++k) out_.parameters[k].numel.add_to(sum);
            row.direct = Count::of(sum.value());
        }
        return true;
    }

    // The number of the module's type name: types are few, and each is
    // asked its name once.
    int32_t type_of(PyObject *module) {
        PyTypeObject *type = Py_TYPE(module);
        if (type == last_type_) return last_type_number_;
        auto found = type_numbers_.find(type);
        int32_t number;
        if (found != type_numbers_.end()) {
            number = found->second;
        } else {
            py::object name =
                python::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__name__"));
            number = number_of(name, out_.type_names, out_.type_index);
            type_numbers_.emplace(type, number);
        }
        last_type_ = type;
        last_type_number_ = number;
        return number;
    }

    // The number of a child's key among the names: the same key object is
    // found by its address, another text with the same characters by them.
    uint32_t name_number(PyObject *key) {
        auto &slot = name_slots_.find(key);
        if (slot.object == nullptr) {
            slot.object = key;
            slot.number = static_cast<size_t>(number_of(key, out_.names, out_.name_index));
            name_slots_.taken();
        }
        return static_cast<uint32_t>(slot.number);
    }

    static int32_t number_of(py::handle text, std::vector<py::object> &texts, py::dict &index) {
        PyObject *at = python::dict_item(index.ptr(), text.ptr());
        if (at != nullptr) return static_cast<int32_t>(PyLong_AsLong(at));
        const int32_t number = static_cast<int32_t>(texts.size());
        texts.push_back(py::reinterpret_borrow<py::object>(text));
        if (PyDict_SetItem(index.ptr(), text.ptr(), py::int_(number).ptr()) != 0)
            throw py::error_already_set();
        return number;
    }

    struct NameSlot {
        PyObject *object = nullptr;
        size_t number = 0;
    };

    ModuleWalk &out_;
    PlainRules rules_;
    py::str dot_{"."};
    IdentityNumbers parameter_numbers_;
    // Types are held by the modules that the walk holds.
    std::unordered_map<PyTypeObject *, int32_t> type_numbers_;
    PyTypeObject *last_type_ = nullptr;
    int32_t last_type_number_ = 0;
    // Keys are held by the dicts of the modules the walk holds.
    IdentitySlots<NameSlot> name_slots_;
    uint32_t current_name_ = 0;
    // Where the plain walk put each entry's own parameters, and the entries
    // whose parameters are asked for once it is done.
    std::vector<std::pair<uint32_t, uint32_t>> spans_;
    std::vector<size_t> deferred_;
};

}  // namespace

void note_module_methods(py::handle torch) {
    if (python::is_none(torch)) return;
    try {
        py::object nn = torch.attr("nn");
        py::object module_class = nn.attr("Module");
        py::object parameter_class = nn.attr("Parameter");
        if (!PyType_Check(module_class.ptr())) return;
        ModuleMethods methods;
        PyObject *own = reinterpret_cast<PyTypeObject *>(module_class.ptr())->tp_dict;
        for (int k = 0; k < 3; ++k) {
            PyObject *function = PyDict_GetItemString(own, kMethodNames[k]);
            if (function == nullptr) return;
            py::object code = py::reinterpret_borrow<py::object>(function).attr("__code__");
            methods.functions[k] = function;
            methods.codes[k] = code.ptr();
        }
        ModuleMethods &kept = noted();
        kept.module_class = module_class.release().ptr();
        kept.parameter_class = parameter_class.release().ptr();
        for (int k = 0; k < 3; ++k) {
            Py_INCREF(methods.functions[k]);
            Py_INCREF(methods.codes[k]);
            kept.functions[k] = methods.functions[k];
            kept.codes[k] = methods.codes[k];
        }
    } catch (py::error_already_set &e) {
        // A library without these methods is walked the general way.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

ModuleWalk walk_modules(py::handle model) {
    ModuleWalk walk;
    Walker walker(walk);
    try {
        walker.walk_plainly(model);
    } catch (NotPlain &) {
        walker.walk_generally(model);
    }
    walker.finish();
    return walk;
}

py::object parent_of(const py::object &module_id) {
    PyObject *id = module_id.ptr();
    if (PyUnicode_Check(id) && PyUnicode_GET_LENGTH(id) > 0 && PyUnicode_READ_CHAR(id, 0) == '.') {
        Py_ssize_t n = PyUnicode_GET_LENGTH(id);
        Py_ssize_t last = PyUnicode_FindChar(id, '.', 0, n, -1);
        if (last == -2) throw py::error_already_set();
        if (last == 0) return py::none();  // a single part after the leading "."
        return python::substring(module_id, 0, last);
    }
    return get_parent_module_id(module_id);
}

Py_ssize_t enclosing_root_index(py::handle id, const py::dict &root_index, const py::list &root_ids) {
    if (!PyUnicode_Check(id.ptr())) {
        // Not a text: compare the way the host's startswith would.
        Py_ssize_t k = 0;
        for (py::handle root : root_ids) {
            py::object prefix = py::reinterpret_borrow<py::object>(root) + py::str(".");
            if (python::truth(id.attr("startswith")(prefix))) return k;
            ++k;
        }
        return -1;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    Py_ssize_t best = -1;
    for (Py_ssize_t k = 1; k < n; ++k) {
        if (PyUnicode_READ_CHAR(id.ptr(), k) != '.') continue;
        py::str key = python::substring(id, 0, k);
        PyObject *index = PyDict_GetItemWithError(root_index.ptr(), key.ptr());
        if (index == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        Py_ssize_t position = PyLong_AsSsize_t(index);
        if (best < 0 || position < best) best = position;
    }
    return best;
}

}  // namespace rai::cfg
