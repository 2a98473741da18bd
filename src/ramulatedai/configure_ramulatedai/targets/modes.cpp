#include "modes.h"

#include <vector>

#include "entries.h"
#include "rules.h"

namespace rai::cfg {

namespace {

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

py::object resolve_entry_modes(py::object entries) {
    // Only the entries' ids and type names are read; every id is read before
    // any list, as the parent look-up needs the whole set of ids.
    py::str k_id("id"), k_type_name("type_name");
    std::vector<py::object> records;
    std::vector<py::object> ids;
    for (py::handle entry : entries) {
        records.push_back(py::reinterpret_borrow<py::object>(entry));
        ids.push_back(field(entry, k_id));
    }
    py::dict resolved;
    if (records.empty()) return resolved;

    // Interned, so that readers of the records can compare by identity first.
    static PyObject *const by_id = interned("id"), *const by_type = interned("type"),
                           *const inherited = interned("inherited");
    static PyObject *const k_eff = interned("eff"), *const k_source = interned("source"),
                           *const k_origin = interned("origin_id"),
                           *const k_overridden = interned("overridden"), *const k_mode = interned("mode");

    // Every record starts as a copy of this one, so the four fields keep
    // their order and the copy needs no resizing.
    py::dict blank;
    blank[k_eff] = py::none();
    blank[k_source] = py::none();
    blank[k_origin] = py::none();
    blank[k_overridden] = py::none();
    auto put = [](PyObject *record, PyObject *key, PyObject *value) {
        if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
    };

    for (size_t i = 0; i < records.size(); ++i) {
        if ((i & 1023) == 1023) host::check_signals();
        const py::object &module_id = ids[i];
        py::object parent_id = parent_of(module_id);
        // Only ids of this list have records, so a record under the parent id
        // means the parent is an entry resolved earlier.
        PyObject *parent = nullptr;
        if (!host::is_none(parent_id)) {
            parent = PyDict_GetItemWithError(resolved.ptr(), parent_id.ptr());
            if (parent == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }

        py::object type_name = field(records[i], k_type_name);
        // Both look-ups read the configuration object's lists anew, for every
        // entry, so what the records say is what the object holds right now.
        const py::object id_mode = get_id_mode(module_id);
        const py::object type_mode = get_name_mode(type_name);
        PyObject *own_id_mode = id_mode.ptr();
        PyObject *own_type_mode = type_mode.ptr();
        PyObject *own_mode = own_id_mode != Py_None ? own_id_mode : own_type_mode;
        PyObject *own_source =
            own_id_mode != Py_None ? by_id : (own_type_mode != Py_None ? by_type : Py_None);

        PyObject *raw = PyDict_Copy(blank.ptr());
        if (raw == nullptr) throw py::error_already_set();
        py::object record = py::reinterpret_steal<py::object>(raw);

        PyObject *parent_eff = nullptr;
        if (parent != nullptr) {
            parent_eff = PyDict_GetItemWithError(parent, k_eff);
            if (parent_eff == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }
        if (parent_eff != nullptr && parent_eff != Py_None) {
            put(raw, k_eff, parent_eff);
            put(raw, k_source, inherited);
            put(raw, k_origin, py::object(py::handle(parent)[py::handle(k_origin)]).ptr());
            if (own_mode != Py_None) {
                py::dict rule;
                put(rule.ptr(), k_mode, own_mode);
                put(rule.ptr(), k_source, own_source);
                put(raw, k_overridden, rule.ptr());
            }
        } else {
            put(raw, k_origin, module_id.ptr());
            if (own_mode != Py_None) {
                put(raw, k_eff, own_mode);
                put(raw, k_source, own_source);
            }
        }
        if (PyDict_SetItem(resolved.ptr(), module_id.ptr(), raw) != 0) throw py::error_already_set();
    }
    return resolved;
}

FrameModes resolve_table_modes(const EntryTable &table) {
    FrameModes modes;
    py::dict resolved;
    modes.resolved = resolved;
    const auto &rows = table.rows();
    if (rows.empty()) return modes;

    static PyObject *const by_id = interned("id"), *const by_type = interned("type"),
                           *const inherited = interned("inherited");
    static PyObject *const k_eff = interned("eff"), *const k_source = interned("source"),
                           *const k_origin = interned("origin_id"),
                           *const k_overridden = interned("overridden"), *const k_mode = interned("mode");
    py::dict blank;
    blank[k_eff] = py::none();
    blank[k_source] = py::none();
    blank[k_origin] = py::none();
    blank[k_overridden] = py::none();
    auto put = [](PyObject *record, PyObject *key, PyObject *value) {
        if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
    };

    // `eff` and origin_id of each record by position, borrowed from the
    // records (held by `resolved`).
    std::vector<PyObject *> origin(rows.size(), nullptr);
    modes.eff.assign(rows.size(), Py_None);
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((i & 1023) == 1023) host::check_signals();
        const EntryTable::Row &row = rows[i];
        // Both look-ups read the configuration object's lists anew, for every
        // entry, as resolve_entry_modes does.
        const py::object id_mode = get_id_mode(row.id);
        const py::object type_mode = get_name_mode(row.type_name);
        PyObject *own_id_mode = id_mode.ptr();
        PyObject *own_type_mode = type_mode.ptr();
        PyObject *own_mode = own_id_mode != Py_None ? own_id_mode : own_type_mode;
        PyObject *own_source =
            own_id_mode != Py_None ? by_id : (own_type_mode != Py_None ? by_type : Py_None);

        PyObject *raw = PyDict_Copy(blank.ptr());
        if (raw == nullptr) throw py::error_already_set();
        py::object record = py::reinterpret_steal<py::object>(raw);

        PyObject *parent_eff = row.parent >= 0 ? modes.eff[static_cast<size_t>(row.parent)] : nullptr;
        if (parent_eff != nullptr && parent_eff != Py_None) {
            put(raw, k_eff, parent_eff);
            put(raw, k_source, inherited);
            put(raw, k_origin, origin[static_cast<size_t>(row.parent)]);
            if (own_mode != Py_None) {
                py::dict rule;
                put(rule.ptr(), k_mode, own_mode);
                put(rule.ptr(), k_source, own_source);
                put(raw, k_overridden, rule.ptr());
            }
            modes.eff[i] = parent_eff;
            origin[i] = origin[static_cast<size_t>(row.parent)];
        } else {
            put(raw, k_origin, row.id.ptr());
            if (own_mode != Py_None) {
                put(raw, k_eff, own_mode);
                put(raw, k_source, own_source);
            }
            modes.eff[i] = own_mode;
            origin[i] = row.id.ptr();
        }
        if (PyDict_SetItem(resolved.ptr(), row.id.ptr(), raw) != 0) throw py::error_already_set();
    }
    return modes;
}

py::object get_color_hex_for_mode(py::object mode) {
    if (PyUnicode_Check(mode.ptr())) {
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "ramulated") == 0) return host::ns("COLOR_RAMULATE");
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "tracked") == 0) return host::ns("COLOR_TRACK");
    }
    return py::str("000000");
}

}  // namespace rai::cfg
