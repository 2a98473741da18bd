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

// Builds ModeRecords. Every record starts as a copy of one blank record, so
// the four fields keep their order and the copy needs no resizing; the texts
// are interned, so readers of the records can compare by identity first.
class RecordBuilder {
  public:
    // One resolved record, with its `eff` and origin_id borrowed from it.
    struct Resolved {
        py::object record;
        PyObject *eff;
        PyObject *origin;
    };

    RecordBuilder() {
        blank_[k_eff] = py::none();
        blank_[k_source] = py::none();
        blank_[k_origin] = py::none();
        blank_[k_overridden] = py::none();
    }

    // The record of `module_id`, given its parent's `eff` and origin_id
    // (both null when the parent has no record). Both look-ups read the
    // configuration object's lists anew, for every entry, so what the records
    // say is what the object holds right now.
    Resolved build(const py::object &module_id, const py::object &type_name, PyObject *parent_eff,
                   PyObject *parent_origin) const {
        const py::object id_mode = get_id_mode(module_id);
        const py::object type_mode = get_name_mode(type_name);
        PyObject *own_mode = !id_mode.is_none() ? id_mode.ptr() : type_mode.ptr();
        PyObject *own_source = !id_mode.is_none() ? by_id : (!type_mode.is_none() ? by_type : Py_None);

        PyObject *raw = PyDict_Copy(blank_.ptr());
        if (raw == nullptr) throw py::error_already_set();
        Resolved out{py::reinterpret_steal<py::object>(raw), Py_None, module_id.ptr()};
        if (parent_eff != nullptr && parent_eff != Py_None) {
            put(raw, k_eff, parent_eff);
            put(raw, k_source, inherited);
            put(raw, k_origin, parent_origin);
            if (own_mode != Py_None) {
                py::dict rule;
                put(rule.ptr(), k_mode, own_mode);
                put(rule.ptr(), k_source, own_source);
                put(raw, k_overridden, rule.ptr());
            }
            out.eff = parent_eff;
            out.origin = parent_origin;
        } else {
            put(raw, k_origin, module_id.ptr());
            if (own_mode != Py_None) {
                put(raw, k_eff, own_mode);
                put(raw, k_source, own_source);
            }
            out.eff = own_mode;
        }
        return out;
    }

    PyObject *eff_of(PyObject *record) const { return get(record, k_eff); }
    PyObject *origin_of(PyObject *record) const { return get(record, k_origin); }

  private:
    static void put(PyObject *record, PyObject *key, PyObject *value) {
        if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
    }
    static PyObject *get(PyObject *record, PyObject *key) {
        PyObject *value = PyDict_GetItemWithError(record, key);
        if (value == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw py::error_already_set();
        }
        return value;
    }

    // Interned texts, looked up once per builder (that is, per resolution).
    static py::object text(const char *t) { return py::reinterpret_steal<py::object>(interned(t)); }
    const py::object id_text = text("id"), type_text = text("type"), inherited_text = text("inherited");
    const py::object eff_key = text("eff"), source_key = text("source"), origin_key = text("origin_id"),
                     overridden_key = text("overridden"), mode_key = text("mode");
    PyObject *const by_id = id_text.ptr(), *const by_type = type_text.ptr(), *const inherited = inherited_text.ptr();
    PyObject *const k_eff = eff_key.ptr(), *const k_source = source_key.ptr(), *const k_origin = origin_key.ptr(),
                    *const k_overridden = overridden_key.ptr(), *const k_mode = mode_key.ptr();
    py::dict blank_;
};

void store(py::dict &resolved, const py::object &module_id, const py::object &record) {
    if (PyDict_SetItem(resolved.ptr(), module_id.ptr(), record.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

py::object resolve_entry_modes(py::object entries) {
    // Only the entries' ids and type names are read; every id is read before
    // any list.
    py::str k_id("id"), k_type_name("type_name");
    std::vector<py::object> records;
    std::vector<py::object> ids;
    for (py::handle entry : entries) {
        records.push_back(py::reinterpret_borrow<py::object>(entry));
        ids.push_back(item(entry, k_id));
    }
    py::dict resolved;
    if (records.empty()) return resolved;

    const RecordBuilder builder;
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
        PyObject *parent_eff = parent ? builder.eff_of(parent) : nullptr;
        PyObject *parent_origin = parent ? builder.origin_of(parent) : nullptr;
        auto one = builder.build(module_id, item(records[i], k_type_name), parent_eff, parent_origin);
        store(resolved, module_id, one.record);
    }
    return resolved;
}

FrameModes resolve_table_modes(const EntryTable &table) {
    FrameModes modes;
    py::dict resolved;
    modes.resolved = resolved;
    const auto &rows = table.rows();
    if (rows.empty()) return modes;

    const RecordBuilder builder;
    // `eff` and origin_id of each record by position, borrowed from the
    // records (held by `resolved`).
    std::vector<PyObject *> origin(rows.size(), nullptr);
    modes.eff.assign(rows.size(), Py_None);
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((i & 1023) == 1023) host::check_signals();
        const EntryTable::Row &row = rows[i];
        const bool has_parent = row.parent >= 0;
        const size_t parent = has_parent ? static_cast<size_t>(row.parent) : 0;
        auto one = builder.build(row.id, row.type_name, has_parent ? modes.eff[parent] : nullptr,
                                 has_parent ? origin[parent] : nullptr);
        modes.eff[i] = one.eff;
        origin[i] = one.origin;
        store(resolved, row.id, one.record);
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
