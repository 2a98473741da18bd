// The one way a frame reaches the terminal.
//
// A frame is drawn over the one before it, in one write wrapped in
// synchronized output, so that the screen never flashes and a terminal that
// keeps updates apart shows each frame whole or not at all (one that does
// not know the mode ignores it). Where the screen holds the last frame (the
// stream is the terminal itself, the window kept its size and nothing else
// was written since), only what changed is written: a row, or the changed
// span of a row. Otherwise every row is written where it belongs and erased
// to its end, and what lies below the last row is erased.
#pragma once

#include "../../_py/py.h"
#include "styled.h"

namespace rai::cfg {

namespace py = pybind11;

struct FrameSize {
    Py_ssize_t columns;
    Py_ssize_t lines;
    bool operator==(const FrameSize &other) const { return columns == other.columns && lines == other.lines; }
};

// The window's size for one frame, asked once through the module's
// terminal_size (so a rebinding is seen); a size the terminal does not know
// (0) is taken as the fallback's.
FrameSize frame_size();

// Writes the rows, top to bottom, as one frame of the given size. A row
// wider than the window is cut with "…", and rows past its last line are
// not written.
void write_frame(const StyledRows &rows, const FrameSize &size);

// The screen may no longer show the last frame (the window was resized, or
// something else drew on it): the next frame is written whole.
void forget_last_frame();

}  // namespace rai::cfg
