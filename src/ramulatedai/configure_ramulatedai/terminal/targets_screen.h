// The Targets screen: the module tree, one row per visible module, with the
// modules that still need a mode and the parameter budget of the selection.
#pragma once

#include <memory>

#include "../../_py/py.h"
#include "../targets/entries.h"
#include "../targets/modes.h"
#include "../targets/search.h"
#include "../targets/tables.h"
#include "../targets/tree.h"
#include "composer.h"

namespace rai::cfg {

namespace py = pybind11;

// ScreenParts (header_lines, body_lines, footer_lines, focus) of the Targets
// screen for the visible entries, the cursor position and this pass's modes.
py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced);

// The Targets screen as the frame loop draws it: the header, footer and
// focus that render_targets_lines gives for the same arguments, and the same
// body lines, built only when the composer asks for them.
struct TargetsScreen {
    Chrome header;
    std::unique_ptr<BodySource> body;
    Chrome footer;
    py::object focus;
};
// What the frame loop already holds for a pass: the run's entry table, this
// pass's modes (the records are made from them for the rows drawn) and, for
// each visible entry, its position in the table.
struct FrameInput {
    const EntryTable *table;
    const FrameModes *modes;
    const std::vector<Py_ssize_t> *visible_rows;
};
// What a frame marks on a Targets row besides its mode: whether the row has
// children, open or folded, what a folded one hides, where the search
// pattern lies in its id and type name, by which scope Overrides apply to
// its module, and whether it is there only as context.
enum class Fold { none, open, folded };
enum class OverrideScopeKind { none, id, type };
struct RowMarks {
    Fold fold = Fold::none;
    BelowCount hidden;
    EntryMatch match;
    // The scope of the Overrides that apply to the module, when it has any.
    OverrideScopeKind overrides = OverrideScopeKind::none;
    // Shown as the ancestor of rows a filter keeps, not for itself: dimmed.
    bool context = false;
};
// The marks of a frame's rows, asked only for the rows that are built.
class RowMarkSource {
  public:
    virtual ~RowMarkSource() = default;
    virtual RowMarks marks(Py_ssize_t visible_row) = 0;
};

// Every line fitted to the frame's width: the footer's rule tells the
// cursor's place among the rows, and a detail line shows the selected row
// whole when the width cut it. While the type-rules box is open, the budget
// line is the first chrome to go, so that a short window keeps the box.
TargetsScreen render_targets_screen(const py::object &entries, const py::list &visible_entries,
                                    Py_ssize_t selected_index, const py::object &resolved,
                                    const py::object &expanded_replaced, const FrameSize &size, bool box_open,
                                    const FrameInput *fast = nullptr, RowMarkSource *marks = nullptr);

}  // namespace rai::cfg
