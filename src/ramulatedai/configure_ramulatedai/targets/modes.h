// Mode resolution: every entry's effective mode, where it comes from, and the
// rule of its own that an ancestor's mode overrides.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "entries.h"

namespace rai::cfg {

namespace py = pybind11;

py::object resolve_entry_modes(py::object entries);
py::object get_color_hex_for_mode(py::object mode);

// The modes of one pass of the frame loop: the ResolvedModes map that
// resolve_entry_modes gives for the table's entries, and each entry's `eff`
// by position (borrowed from the records of `resolved`).
struct FrameModes {
    py::object resolved = py::none();
    std::vector<PyObject *> eff;
};

// resolve_entry_modes over a usable entry table: the same map, from the same
// reads of the configuration object, with the parents found by position.
FrameModes resolve_table_modes(const EntryTable &table);

}  // namespace rai::cfg
