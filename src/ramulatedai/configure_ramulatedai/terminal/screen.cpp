#include "screen.h"

#include "../../_py/output.h"

namespace rai::cfg {

py::object enter_alternate_screen() {
    // Alternate buffer (saving the cursor), cursor hidden, screen cleared, cursor home.
    python::write_stdout(py::str("\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H"));
    return py::none();
}

py::object exit_alternate_screen() {
    // Cursor shown, normal buffer and its cursor restored.
    python::write_stdout(py::str("\x1b[?25h\x1b[?1049l"));
    return py::none();
}

}  // namespace rai::cfg
