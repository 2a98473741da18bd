// Overlays: each renderer returns the overlay's lines; render_static_overlay
// turns them into the text of a frame.
#pragma once

#include "../../_py/py.h"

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
// The box for type rules as type_rule_entries gives them.
py::object type_rules_box(py::handle rules);
// The settings that may be overridden in one override scope, with their values.
py::object render_overrides_overlay(py::object scope, py::object ov_selected_index,
                                    py::object module_settings_overrides, py::object existing_module_settings,
                                    py::object describe_name);
// The save step: how training is to start, or a warning about unset modules.
py::object render_save_overlay(py::object entries, py::object resolved, py::object save_selected_index,
                               py::object config_target_path);
// The save overlay for the unset entries as unset_module_entries gives them.
py::object save_overlay_lines(const py::list &unset, py::handle save_selected_index,
                              py::handle config_target_path);
py::object render_help_overlay();
py::object render_legend_overlay();
py::object render_quit_overlay();

}  // namespace rai::cfg
