#include "reach.h"

namespace rai::cfg {

Py_ssize_t modules_reached(const EntryTable &table, const std::vector<ModeRow> &modes,
                           const std::vector<char> &on_entry, Py_ssize_t type) {
    Py_ssize_t reached = 0;
    for (size_t i = 0; i < modes.size(); ++i) {
        const ModeRow &row = modes[i];
        if (row.eff == Mode::none) continue;
        // The entry whose own rule decides: the outermost one with a rule on
        // the path from the top.
        const size_t decides = row.source == ModeSource::inherited ? static_cast<size_t>(row.origin) : i;
        const ModeSource source = modes[decides].source;
        if (source == ModeSource::id ? on_entry[decides] != 0
                                     : static_cast<Py_ssize_t>(table.rows()[decides].type) == type)
            ++reached;
    }
    return reached;
}

}  // namespace rai::cfg
