#include "entries.h"

#include <algorithm>
#include <vector>

namespace rai::cfg {

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;
}

py::object named_parameters_iter(py::handle module, bool recurse) {
    static PyObject *const method = interned("named_parameters");
    static PyObject *const keywords = PyTuple_Pack(1, interned("recurse"));
    if (keywords == nullptr) throw py::error_already_set();
    // One slot before the arguments, so the call may borrow it for `self`.
    PyObject *args[3] = {nullptr, module.ptr(), recurse ? Py_True : Py_False};
    PyObject *result =
        PyObject_VectorcallMethod(method, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
    if (result == nullptr) throw py::error_already_set();
    py::object pairs = py::reinterpret_steal<py::object>(result);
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

namespace {

// direct_param_count, noting each own parameter and its count in `own`.
py::object own_parameter_count(py::handle module, OwnParameters &own, IdentityNumbers &numbers) {
    ElementSum total;
    for_each_parameter(module, false, [&](py::handle parameter) {
        py::object numel = numel_of(parameter);
        total.add(numel);
        own.items.push_back(
            {py::reinterpret_borrow<py::object>(parameter), numel, numbers.number(parameter.ptr())});
    });
    own.begin.push_back(own.items.size());
    own.distinct = numbers.count();
    return total.value();
}

// get_parent_module_id for an id: an id that begins with "." has its parent
// as its own text up to the last "." (when it has at least two), with no
// splitting and joining.
py::object parent_of(const py::object &module_id) {
    PyObject *id = module_id.ptr();
    if (PyUnicode_Check(id) && PyUnicode_GET_LENGTH(id) > 0 && PyUnicode_READ_CHAR(id, 0) == '.') {
        Py_ssize_t n = PyUnicode_GET_LENGTH(id);
        Py_ssize_t last = PyUnicode_FindChar(id, '.', 0, n, -1);
        if (last == -2) throw py::error_already_set();
        if (last == 0) return py::none();  // a single part after the leading "."
        PyObject *parent = PyUnicode_Substring(id, 0, last);
        if (parent == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(parent);
    }
    return get_parent_module_id(module_id);
}

}  // namespace

Py_ssize_t ParentFinder::next(const py::object &id, Py_ssize_t position) {
    Py_ssize_t found = -1;
    py::object parent_id = parent_of(id);
    if (!host::is_none(parent_id)) {
        PyObject *at = PyDict_GetItemWithError(latest_.ptr(), parent_id.ptr());
        if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (at != nullptr) found = PyLong_AsSsize_t(at);
    }
    if (PyDict_SetItem(latest_.ptr(), id.ptr(), py::int_(position).ptr()) != 0) throw py::error_already_set();
    return found;
}

namespace {

// The outermost replaced root that `id` lies below: of the root ids that are
// whole-part prefixes of `id`, the one that comes first in walk order.
// `root_index` maps each root id to its first position in walk order.
py::object enclosing_root(py::handle id, const py::dict &root_index, const py::list &root_ids) {
    if (!PyUnicode_Check(id.ptr())) {
        // Not a text: compare the way the host's startswith would.
        for (py::handle root : root_ids) {
            py::object prefix = py::reinterpret_borrow<py::object>(root) + py::str(".");
            if (host::truth(id.attr("startswith")(prefix))) return py::reinterpret_borrow<py::object>(root);
        }
        return py::none();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    Py_ssize_t best = -1;
    py::object best_root = py::none();
    for (Py_ssize_t k = 1; k < n; ++k) {
        if (PyUnicode_READ_CHAR(id.ptr(), k) != '.') continue;
        PyObject *prefix = PyUnicode_Substring(id.ptr(), 0, k);
        if (prefix == nullptr) throw py::error_already_set();
        py::object key = py::reinterpret_steal<py::object>(prefix);
        PyObject *index = PyDict_GetItemWithError(root_index.ptr(), key.ptr());
        if (index == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        Py_ssize_t position = PyLong_AsSsize_t(index);
        if (best < 0 || position < best) {
            best = position;
            best_root = key;
        }
    }
    return best_root;
}

}  // namespace

namespace {

void set_field(PyObject *entry, PyObject *key, py::handle value) {
    if (PyDict_SetItem(entry, key, value.ptr()) != 0) throw py::error_already_set();
}

// name.count("."), directly for a text.
py::object dot_count(py::handle name, py::handle dot) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = PyUnicode_Count(name.ptr(), dot.ptr(), 0, PY_SSIZE_T_MAX);
        if (n < 0) throw py::error_already_set();
        return py::int_(n);
    }
    return name.attr("count")(dot);
}

}  // namespace

namespace {

// tree_param_count of every entry: the elements of the distinct parameter
// objects owned by its module and by the modules below it (the entries whose
// chain of parent ids leads to it), taken from what the walk read of each
// module's own parameters. named_parameters(recurse=True) gives the same
// sum, reading every module's parameters once more for each module above it.
void set_tree_counts(const std::vector<PyObject *> &items, const OwnParameters &own, PyObject *k_id,
                     PyObject *k_tree) {
    const size_t n = items.size();
    ParentFinder parents;
    std::vector<Py_ssize_t> parent(n);
    for (size_t i = 0; i < n; ++i)
        parent[i] = parents.next(py::reinterpret_borrow<py::object>(PyDict_GetItem(items[i], k_id)),
                                 static_cast<Py_ssize_t>(i));
    // Each distinct parameter with the entries that own it, grouped by its
    // number: nearly always one owner, whose chain gets the count; a tied
    // parameter counts once for each module its owners' chains meet.
    std::vector<std::pair<size_t, size_t>> owners;  // (parameter number, item)
    owners.reserve(own.items.size());
    for (size_t j = 0; j < n; ++j)
        for (size_t k = own.begin[j]; k < own.begin[j + 1]; ++k) owners.emplace_back(own.items[k].number, k);
    std::sort(owners.begin(), owners.end());
    std::vector<size_t> entry_of(own.items.size());
    for (size_t j = 0; j < n; ++j)
        for (size_t k = own.begin[j]; k < own.begin[j + 1]; ++k) entry_of[k] = j;

    std::vector<ElementSum> tree(n);
    std::vector<Py_ssize_t> reached;
    for (size_t first = 0; first < owners.size();) {
        size_t last = first + 1;
        while (last < owners.size() && owners[last].first == owners[first].first) ++last;
        reached.clear();
        for (size_t o = first; o < last; ++o)
            for (Py_ssize_t a = static_cast<Py_ssize_t>(entry_of[owners[o].second]); a >= 0;
                 a = parent[static_cast<size_t>(a)])
                reached.push_back(a);
        if (last - first > 1) {
            std::sort(reached.begin(), reached.end());
            reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
        }
        const py::object &numel = own.items[owners[first].second].numel;
        for (Py_ssize_t a : reached) tree[static_cast<size_t>(a)].add(numel);
        first = last;
    }
    for (size_t i = 0; i < n; ++i) set_field(items[i], k_tree, tree[i].value());
}

}  // namespace

py::object get_module_entries(py::object model) { return build_module_entries(model, nullptr); }

py::list build_module_entries(py::handle model, OwnParameters *own) {
    static PyObject
        *const k_id = interned("id"),
               *const k_name = interned("name"), *const k_type_name = interned("type_name"),
               *const k_module = interned("module"), *const k_depth = interned("depth"),
               *const k_direct = interned("direct_param_count"), *const k_tree = interned("tree_param_count"),
               *const k_is_root = interned("is_replaced_root"), *const k_root = interned("replaced_root"),
               *const k_in = interned("in_replaced"), *const k_type_attr = interned("__name__");
    py::list entries;
    std::vector<PyObject *> items;  // borrowed from `entries`
    OwnParameters read;
    OwnParameters &params = own != nullptr ? *own : read;
    IdentityNumbers numbers;
    py::str dot("."), root_name("");
    py::object walk = model.attr("named_modules")(py::arg("remove_duplicate") = false);
    size_t walked = 0;
    for (py::handle item : walk) {
        if ((++walked & 1023) == 0) host::check_signals();
        auto [name, module] = unpack_pair(item);
        int is_root = PyObject_RichCompareBool(name.ptr(), root_name.ptr(), Py_EQ);
        if (is_root < 0) throw py::error_already_set();
        if (is_root) continue;
        py::dict entry;
        set_field(entry.ptr(), k_id, dot + name);
        set_field(entry.ptr(), k_name, name);
        PyObject *type_name =
            PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(module.ptr())), k_type_attr);
        if (type_name == nullptr) throw py::error_already_set();
        set_field(entry.ptr(), k_type_name, py::reinterpret_steal<py::object>(type_name));
        set_field(entry.ptr(), k_module, module);
        set_field(entry.ptr(), k_depth, dot_count(name, dot));
        set_field(entry.ptr(), k_direct, own_parameter_count(module, params, numbers));
        set_field(entry.ptr(), k_tree, py::none());  // its place; counted once the walk is done
        entries.append(entry);
        items.push_back(entry.ptr());
    }

    set_tree_counts(items, params, k_id, k_tree);

    // The replaced classes, read once for the whole list.
    py::tuple replaced(host::nvc().attr("get_modules_to_replace")());
    bool any_replaced = PyTuple_GET_SIZE(replaced.ptr()) > 0;

    py::list root_ids;
    py::dict root_index;
    for (PyObject *e : items) {
        bool is_replaced_root = false;
        if (any_replaced) {
            int r = PyObject_IsInstance(PyDict_GetItem(e, k_module), replaced.ptr());
            if (r < 0) throw py::error_already_set();
            is_replaced_root = r == 1;
        }
        set_field(e, k_is_root, py::bool_(is_replaced_root));
        if (is_replaced_root) {
            py::handle id = PyDict_GetItem(e, k_id);
            if (!root_index.contains(id)) root_index[id] = py::int_(host::len(root_ids));
            root_ids.append(id);
        }
    }

    bool any_roots = host::len(root_ids) > 0;
    for (PyObject *e : items) {
        py::object root =
            any_roots ? enclosing_root(PyDict_GetItem(e, k_id), root_index, root_ids) : py::none();
        bool inside = !host::is_none(root);
        set_field(e, k_root, root);
        set_field(e, k_in, py::bool_(inside));
    }
    return entries;
}

py::object get_parent_module_id(py::object module_id) {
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
    if (host::len(parts) < 3) return py::none();
    return py::str(".") + py::str(".").attr("join")(parts[py::slice(1, -1, 1)]);
}

}  // namespace rai::cfg
