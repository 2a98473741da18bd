// The one way a frame reaches the terminal.
//
// A frame is drawn over the one before it, in one write wrapped in
// synchronized output: each row is written where it belongs and erased to
// its end, and what lies below the last row is erased. Nothing is cleared
// first, so the screen never flashes, and a terminal that keeps updates
// apart shows each frame whole or not at all (one that does not know the
// mode ignores it).
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

struct FrameSize {
    Py_ssize_t columns;
    Py_ssize_t lines;
};

// The window's size for one frame, asked once through the module's
// terminal_size (so a rebinding is seen); a size the terminal does not know
// (0) is taken as the fallback's.
FrameSize frame_size();

// Writes the rows, top to bottom, as one frame of the given size. A row
// wider than the window is cut with "…", and rows past its last line are
// not written.
void write_frame(const py::list &rows, const FrameSize &size);

// The text write_frame writes for the rows.
py::str frame_text(const py::list &rows, const FrameSize &size);

}  // namespace rai::cfg
