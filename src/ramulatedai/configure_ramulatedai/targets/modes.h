// Mode resolution: every entry's effective mode, where it comes from, and the
// rule of its own that an ancestor's mode overrides.
#pragma once

#include "../../_py/py.h"
#include "rules.h"

namespace rai::cfg {

namespace py = pybind11;

py::object resolve_entry_modes(py::object entries);
py::object get_color_hex_for_mode(py::object mode);

// Where a resolved mode comes from.
enum class ModeSource : unsigned char { none, id, type, inherited };

// One entry's ModeRecord by value: `origin` is the position (in the list
// resolved) of the entry whose id is the record's origin_id.
struct ModeRow {
    Mode mode = Mode::none;
    ModeSource source = ModeSource::none;
    Py_ssize_t origin = -1;
    Mode overridden_mode = Mode::none;
    ModeSource overridden_source = ModeSource::none;
};

// The resolution of the entry at position `self`, given the row of the entry
// whose record stands under its parent id (null when there is none) and its
// own id and type look-ups. Every resolution goes through this one rule.
ModeRow resolve_mode(Py_ssize_t self, const ModeRow *parent, Mode id_mode, Mode type_mode);

// The ModeRecord dict of a row: its "eff" (the mode), source, origin_id, overridden.
py::object mode_record(const ModeRow &row, py::handle origin_id);

}  // namespace rai::cfg
