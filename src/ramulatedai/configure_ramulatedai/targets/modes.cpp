#include "modes.h"

#include "entries.h"
#include "rules.h"

#include <vector>

namespace rai::cfg {

namespace {

// One selection list read once for a whole resolution. Membership goes
// through a hash set; a list holding a value that cannot be hashed falls back
// to the list's own membership test.
class Selection {
  public:
    explicit Selection(const char *getter) {
        PyObject *list = PySequence_List(read_selection(getter).ptr());
        if (list == nullptr) throw py::error_already_set();
        values_ = py::reinterpret_steal<py::object>(list);
        PyObject *set = PyFrozenSet_New(values_.ptr());
        if (set != nullptr) {
            set_ = py::reinterpret_steal<py::object>(set);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }

    bool contains(py::handle value) const {
        int r;
        if (set_) {
            r = PySet_Contains(set_.ptr(), value.ptr());
            if (r < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
                // An unhashable key: no hashable member can equal it, but a
                // list member's own equality still may.
                PyErr_Clear();
                r = PySequence_Contains(values_.ptr(), value.ptr());
            }
        } else {
            r = PySequence_Contains(values_.ptr(), value.ptr());
        }
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

  private:
    py::object values_;
    py::object set_;
};

// The explicit mode that a pair of lists gives `value`: ramulate first.
PyObject *pair_mode(const Selection &ramulate, const Selection &track, py::handle value, PyObject *ramulated,
                    PyObject *tracked) {
    if (ramulate.contains(value)) return ramulated;
    if (track.contains(value)) return tracked;
    return Py_None;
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

    const Selection ids_ramulate(kGetIdsRamulate);
    const Selection ids_track(kGetIdsTrack);
    const Selection names_ramulate(kGetNamesRamulate);
    const Selection names_track(kGetNamesTrack);

    // Interned, so that readers of the records can compare by identity first.
    static PyObject *const ramulated = interned("ramulated"), *const tracked = interned("tracked");
    static PyObject *const by_id = interned("id"), *const by_type = interned("type"),
                           *const inherited = interned("inherited");
    static PyObject *const k_eff = interned("eff"), *const k_source = interned("source"),
                           *const k_origin = interned("origin_id"), *const k_overridden = interned("overridden"),
                           *const k_mode = interned("mode");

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
        PyObject *own_id_mode = pair_mode(ids_ramulate, ids_track, module_id, ramulated, tracked);
        PyObject *own_type_mode = pair_mode(names_ramulate, names_track, type_name, ramulated, tracked);
        PyObject *own_mode = own_id_mode != Py_None ? own_id_mode : own_type_mode;
        PyObject *own_source = own_id_mode != Py_None ? by_id : (own_type_mode != Py_None ? by_type : Py_None);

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

py::object get_color_hex_for_mode(py::object mode) {
    if (PyUnicode_Check(mode.ptr())) {
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "ramulated") == 0) return host::ns("COLOR_RAMULATE");
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "tracked") == 0) return host::ns("COLOR_TRACK");
    }
    return py::str("000000");
}

}  // namespace rai::cfg
