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
    static PyObject *const ramulated_text = interned("ramulated"), *const tracked_text = interned("tracked");
    py::str ramulated = py::reinterpret_borrow<py::str>(ramulated_text);
    py::str tracked = py::reinterpret_borrow<py::str>(tracked_text);
    py::str by_id("id"), by_type("type"), inherited("inherited");
    py::str k_eff("eff"), k_source("source"), k_origin("origin_id"), k_overridden("overridden");
    py::str k_mode("mode");

    for (size_t i = 0; i < records.size(); ++i) {
        const py::object &module_id = ids[i];
        py::object parent_id = get_parent_module_id(module_id);
        // Only ids of this list have records, so a record under the parent id
        // means the parent is an entry resolved earlier.
        PyObject *parent = nullptr;
        if (!host::is_none(parent_id)) {
            parent = PyDict_GetItemWithError(resolved.ptr(), parent_id.ptr());
            if (parent == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }

        py::object type_name = field(records[i], k_type_name);
        PyObject *own_id_mode = pair_mode(ids_ramulate, ids_track, module_id, ramulated.ptr(), tracked.ptr());
        PyObject *own_type_mode =
            pair_mode(names_ramulate, names_track, type_name, ramulated.ptr(), tracked.ptr());
        PyObject *own_mode = own_id_mode != Py_None ? own_id_mode : own_type_mode;
        PyObject *own_source =
            own_id_mode != Py_None ? by_id.ptr() : (own_type_mode != Py_None ? by_type.ptr() : Py_None);

        py::dict record;
        record[k_eff] = py::none();
        record[k_source] = py::none();
        record[k_origin] = module_id;
        record[k_overridden] = py::none();

        PyObject *parent_eff = nullptr;
        if (parent != nullptr) {
            parent_eff = PyDict_GetItemWithError(parent, k_eff.ptr());
            if (parent_eff == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }
        if (parent_eff != nullptr && parent_eff != Py_None) {
            record[k_eff] = py::handle(parent_eff);
            record[k_source] = inherited;
            record[k_origin] = py::handle(parent)[k_origin];
            if (own_mode != Py_None) {
                py::dict rule;
                rule[k_mode] = py::handle(own_mode);
                rule[k_source] = py::handle(own_source);
                record[k_overridden] = rule;
            }
        } else if (own_mode != Py_None) {
            record[k_eff] = py::handle(own_mode);
            record[k_source] = py::handle(own_source);
        }
        resolved[module_id] = record;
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
