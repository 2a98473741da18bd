// Text that comes from outside the UI, shown on the terminal as text: every
// such text passes through the package's one shown form (see
// _py/shown_text.h) where it enters a line of a screen, an overlay or an
// editor.
#pragma once

#include "../../_py/output.h"
#include "../../_py/shown_text.h"

namespace rai::cfg {

namespace py = pybind11;

using host::is_control_character;
using host::is_escaped_when_shown;
using host::shown_lines;
using host::shown_text;

// render_text_with_cursor on the shown form of `text`: the cursor index
// counts characters of `text`, and the character under it is inverted in
// its shown form (all of \x1b, for an escape). The same result as
// render_text_with_cursor for a text with nothing to escape.
py::object shown_text_with_cursor(py::handle text, py::handle cursor_index);

}  // namespace rai::cfg
