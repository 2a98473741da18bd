// The Run settings screen: run-wide settings grouped in buckets.
#pragma once

#include "../../_py/py.h"
#include "composer.h"

namespace rai::cfg {

namespace py = pybind11;

// ScreenParts (header_lines, body_lines, footer_lines, focus) of the Run
// settings screen, one body line per row of `items`.
py::object render_run_settings_lines(py::object items, py::object selected_index, py::object describe_name);

// The same screen as a frame draws it, every line fitted to `columns`: the
// footer's rule tells the cursor's place among the rows, and the selected
// row is shown whole in the footer when the width cut it.
struct RunSettingsScreen {
    Chrome header;
    StyledRows body;
    Chrome footer;
    py::object focus;
};
RunSettingsScreen render_run_settings_screen(const py::object &items, Py_ssize_t selected_index,
                                             const py::object &describe_name, Py_ssize_t columns);

}  // namespace rai::cfg
