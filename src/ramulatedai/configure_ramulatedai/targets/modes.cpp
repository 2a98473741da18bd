#include "modes.h"

#include <vector>

#include "entries.h"
#include "rules.h"

namespace rai::cfg {

namespace {

// The texts of the records, interned and kept for the process, so readers
// of the records can compare by identity first.
struct RecordTexts {
    PyObject *effective = interned("eff"), *source = interned("source"), *origin = interned("origin_id"),
             *overridden = interned("overridden"), *mode = interned("mode");
    PyObject *by_id = interned("id"), *by_type = interned("type"), *inherited = interned("inherited");
    // A record with its four fields in order, copied for every record so
    // the copy needs no resizing.
    PyObject *blank = PyDict_New();

    RecordTexts() {
        if (blank == nullptr) throw py::error_already_set();
        for (PyObject *key : {effective, source, origin, overridden}) put(blank, key, Py_None);
    }
    PyObject *source_text(ModeSource s) const {
        switch (s) {
            case ModeSource::id:
                return by_id;
            case ModeSource::type:
                return by_type;
            case ModeSource::inherited:
                return inherited;
            default:
                return Py_None;
        }
    }
    static void put(PyObject *record, PyObject *key, PyObject *value) {
        if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
    }
};

const RecordTexts &record_texts() {
    static const RecordTexts *const texts = new RecordTexts();  // never released
    return *texts;
}

// A look-up's result as a mode: the look-ups return the interned texts.
Mode mode_of(const py::object &found) {
    if (found.ptr() == mode_text(Mode::ramulated)) return Mode::ramulated;
    if (found.ptr() == mode_text(Mode::tracked)) return Mode::tracked;
    return Mode::none;
}

}  // namespace

ModeRow resolve_mode(Py_ssize_t self, const ModeRow *parent, Mode id_mode, Mode type_mode) {
    const Mode own_mode = id_mode != Mode::none ? id_mode : type_mode;
    const ModeSource own_source = id_mode != Mode::none     ? ModeSource::id
                                  : type_mode != Mode::none ? ModeSource::type
                                                            : ModeSource::none;
    ModeRow row;
    if (parent != nullptr && parent->mode != Mode::none) {
        // An ancestor's mode beats every rule of the module's own.
        row.mode = parent->mode;
        row.source = ModeSource::inherited;
        row.origin = parent->origin;
        row.overridden_mode = own_mode;
        row.overridden_source = own_source;
    } else {
        row.origin = self;
        row.mode = own_mode;
        row.source = own_source;
    }
    return row;
}

py::object mode_record(const ModeRow &row, py::handle origin_id) {
    const RecordTexts &t = record_texts();
    PyObject *raw = PyDict_Copy(t.blank);
    if (raw == nullptr) throw py::error_already_set();
    py::object record = py::reinterpret_steal<py::object>(raw);
    if (row.mode != Mode::none) {
        RecordTexts::put(raw, t.effective, mode_text(row.mode));
        RecordTexts::put(raw, t.source, t.source_text(row.source));
    }
    RecordTexts::put(raw, t.origin, origin_id.ptr());
    if (row.overridden_mode != Mode::none) {
        py::dict rule;
        RecordTexts::put(rule.ptr(), t.mode, mode_text(row.overridden_mode));
        RecordTexts::put(rule.ptr(), t.source, t.source_text(row.overridden_source));
        RecordTexts::put(raw, t.overridden, rule.ptr());
    }
    return record;
}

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

    ParentFinder parents;
    std::vector<ModeRow> rows(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        if ((i & 1023) == 1023) python::check_signals();
        const py::object &module_id = ids[i];
        Py_ssize_t at = parents.next(module_id, static_cast<Py_ssize_t>(i));
        const ModeRow *parent = at >= 0 ? &rows[static_cast<size_t>(at)] : nullptr;
        // Both look-ups read the configuration object's lists anew, for
        // every entry, as a host calling this on its own expects.
        Mode id_mode = mode_of(get_id_mode(module_id));
        Mode type_mode = mode_of(get_name_mode(item(records[i], k_type_name)));
        rows[i] = resolve_mode(static_cast<Py_ssize_t>(i), parent, id_mode, type_mode);
        py::object record = mode_record(rows[i], ids[static_cast<size_t>(rows[i].origin)]);
        if (PyDict_SetItem(resolved.ptr(), module_id.ptr(), record.ptr()) != 0) throw py::error_already_set();
    }
    return resolved;
}

py::object get_color_hex_for_mode(py::object mode) {
    if (PyUnicode_Check(mode.ptr())) {
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "ramulated") == 0)
            return python::ns("COLOR_RAMULATE");
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "tracked") == 0) return python::ns("COLOR_TRACK");
    }
    return py::str("000000");
}

}  // namespace rai::cfg
