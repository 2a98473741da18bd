// The Targets screen: the module tree, one row per visible module, with the
// modules that still need a mode and the parameter budget of the selection.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "../../_py/py.h"
#include "../targets/search.h"
#include "../targets/tree.h"
#include "composer.h"

namespace rai::cfg {

namespace py = pybind11;

// ScreenParts (header_lines, body_lines, footer_lines, focus) of the Targets
// screen for the visible entries, the cursor position and this pass's modes.
py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced);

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

// What one Targets row shows of its entry and its ModeRecord, read for the
// row kind it is: a replaced root's expansion and the modules it holds; any
// other row's marker (make_target_marker's display) and, for a module row, its
// own parameter count and mode (the record's "eff": a mode text, or None),
// where an inherited one comes from and the mode of the rule of its own that
// is ignored (or None); and on a folded row, the parameters of its whole
// subtree.
struct TargetRow {
    py::object id, type_name, depth;
    bool is_replaced_root = false;
    bool is_open = false;
    py::object held;
    Styled marker;
    bool in_replaced = false;
    py::object direct, total;
    bool owns_params = false;
    py::object mode;
    bool inherited = false;
    py::object origin_id, overridden_mode;
    RowMarks marks;
};

// What the frame loop holds for a Targets frame: the counts its header and
// footer show, and its visible rows, each read only when it is drawn.
class TargetsFrameSource {
  public:
    virtual ~TargetsFrameSource() = default;
    virtual Py_ssize_t unset_count() = 0;
    virtual Py_ssize_t type_rule_count() = 0;
    virtual py::object budget_text() = 0;
    virtual Py_ssize_t row_count() = 0;
    // Body lines: a replaced root's row takes two, any other one.
    virtual Py_ssize_t line_count() = 0;
    virtual Py_ssize_t first_line(Py_ssize_t row) = 0;
    virtual Py_ssize_t row_lines(Py_ssize_t row) = 0;
    // The visible row that holds body line `line`, and the line's place in it.
    virtual std::pair<Py_ssize_t, Py_ssize_t> at_line(Py_ssize_t line) = 0;
    virtual TargetRow row(Py_ssize_t visible_row) = 0;
};

// The Targets screen as the frame loop draws it: the header, footer and
// focus that render_targets_lines gives for the same state, and the same
// body lines, built only when the composer asks for them.
struct TargetsScreen {
    Chrome header;
    std::unique_ptr<BodySource> body;
    Chrome footer;
    py::object focus;
};

// Every line fitted to the frame's width: the footer's rule tells the
// cursor's place among the rows, and a detail line shows the selected row
// whole when the width cut it. While the type-rules box is open, the budget
// line is the first chrome to go, so that a short window keeps the box.
TargetsScreen render_targets_screen(TargetsFrameSource &source, Py_ssize_t selected_index,
                                    const FrameSize &size, bool box_open);

// The whole text of the selected row when the width cuts it: the detail
// under the footer's rule.
std::optional<Styled> selected_row_detail(TargetsFrameSource &source, Py_ssize_t selected_index,
                                          Py_ssize_t columns);

}  // namespace rai::cfg
