// How far rules reach: the modules whose mode they decide, each on its own
// rule or passed down to the modules below it that inherit it.
#pragma once

#include <vector>

#include "modes.h"
#include "tables.h"

namespace rai::cfg {

// The modules reached by an id rule on each entry marked in `on_entry` (by
// position) and a rule on the type numbered `type` (none when negative), of
// whichever mode, with the modes `modes` of the table's entries. A rule that
// an ancestor's mode overrides reaches nothing.
Py_ssize_t modules_reached(const EntryTable &table, const std::vector<ModeRow> &modes,
                           const std::vector<char> &on_entry, Py_ssize_t type);

}  // namespace rai::cfg
