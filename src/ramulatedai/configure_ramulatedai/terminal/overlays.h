// Overlays: each renderer returns the overlay's lines; render_static_overlay
// turns them into the text of a frame.
#pragma once

#include <utility>
#include <vector>

#include "../../_py/py.h"
#include "composer.h"
#include "fit.h"
#include "output.h"

namespace rai::cfg {

namespace py = pybind11;

// -- static overlay frame --
py::object render_static_overlay(py::object lines);
// -- end static overlay frame --

// Overlay renderers: each returns a new list of lines. The type-rules box is
// added under the Targets header; the others replace the screen.

// The type-rules box added under the Targets header: every active type rule
// with the verb of its mode and the number of modules it reaches.
py::object render_type_rules_overlay(py::object entries);
// The settings that may be overridden in one override scope, with their values.
py::object render_overrides_overlay(py::object scope, py::object ov_selected_index,
                                    py::object module_settings_overrides, py::object existing_module_settings,
                                    py::object describe_name);
// The save step: how training is to start, or a warning about unset modules.
py::object render_save_overlay(py::object entries, py::object resolved, py::object save_selected_index,
                               py::object config_target_path);
py::object render_help_overlay();
py::object render_legend_overlay();
py::object render_quit_overlay();

// An overlay as a frame lays it out: the lines that stay on screen (the
// title above, the closing hint below) and the lines between them, which
// scroll when the overlay is taller than the window.
struct OverlayParts {
    Chrome head;
    StyledRows body;
    // For each body line, the blanks that its wrapped rows after the first
    // start with (-1: as many as the line starts with).
    std::vector<Py_ssize_t> hang;
    // For each body line, whether a window too short for the whole body
    // leaves it out (the blanks that space it out).
    std::vector<char> spacing;
    // Every body line goes in here, so that each has its hang.
    void add_body(Styled line, Py_ssize_t line_hang = -1, bool is_spacing = false) {
        body.push_back(std::move(line));
        hang.push_back(line_hang);
        spacing.push_back(is_spacing ? 1 : 0);
    }
    // The body lines are list rows, fitted already: each is one row.
    bool rows = false;
    Chrome foot;
    // The body line that stays in view (the choice), or -1.
    Py_ssize_t focus = -1;
    // The focus is the first choice: the lines above it come back into view
    // with it whenever they fit.
    bool focus_first = false;
};

OverlayParts help_overlay_parts();
// The legend as render_legend_overlay gives it, or as a frame shows it: with
// the mark of a module that has Overrides and the columns of the rows.
enum class Legend { namespace_function, frame };
OverlayParts legend_overlay_parts(Legend legend);
OverlayParts quit_overlay_parts();
// The save overlay for `n` modules without a mode, of which `unset` are
// the first (as many as it lists at the most) by their id and type name, as
// render_save_overlay draws it, or as a frame of `columns` does: with fewer
// of them listed, and saying that the save asks for a file name when it
// will.
struct SaveLayout {
    bool asks_file_name = false;
    Py_ssize_t listed = 5;
    Py_ssize_t columns = kUnlimited;
};
OverlayParts save_overlay_parts(Py_ssize_t n, const std::vector<std::pair<py::object, py::object>> &unset,
                                const py::object &save_selected_index, const py::object &config_target_path,
                                const SaveLayout &layout = {});
OverlayParts overrides_overlay_parts(const py::object &scope, const py::object &ov_selected_index,
                                     const py::object &module_settings_overrides,
                                     const py::object &existing_module_settings,
                                     const py::object &describe_name, Py_ssize_t columns);

// The rows of an overlay's frame: its lines wrapped or cut to the width and
// a window of its body from `window_start` (kept in view of the focus),
// which is updated. `page` gets the rows the body window shows.
StyledRows overlay_frame(OverlayParts &parts, Py_ssize_t &window_start, const FrameSize &size,
                         Py_ssize_t *page);
// Whether the overlay fits the window without scrolling, once it has left
// out what a short window leaves out.
bool overlay_fits(const OverlayParts &parts, const FrameSize &size);

// The type-rules box of `rules` (as type_rule_entries gives them) fitted to
// `columns`, in at most `max_rows` rows, with the rule at `selected` drawn
// selected and the box's keys under it: its rules scroll between its top
// border and its keys, the selected one kept in view. `window_start` is the
// first rule shown, and is updated.
StyledRows type_rules_box(const py::object &rules, Py_ssize_t columns, Py_ssize_t max_rows,
                          Py_ssize_t &window_start, Py_ssize_t *page, Py_ssize_t selected);

}  // namespace rai::cfg
