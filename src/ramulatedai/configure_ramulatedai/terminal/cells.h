// Widths in terminal cells.
//
// A terminal gives East Asian Wide and Fullwidth characters (CJK, most
// emoji) two cells and draws combining marks (general categories Mn and Me)
// over the cell before them; every other character takes one cell. Text is
// measured so wherever a width decides wrapping, cutting or padding. The
// properties are the host's own (its unicodedata), read once per block of
// code points on first need; characters below U+0300 take one cell without
// a look-up.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// Below this code point every character takes one cell.
constexpr Py_UCS4 kFirstMeasuredCharacter = 0x300;

// Cells of one character beyond the narrow range: 0, 1 or 2.
int measured_cell_width(Py_UCS4 c);

inline int cell_width(Py_UCS4 c) { return c < kFirstMeasuredCharacter ? 1 : measured_cell_width(c); }

// Cells a text takes as it stands (style codes are not skipped here); the
// length of any value that is not a text.
Py_ssize_t text_cells(py::handle text);

}  // namespace rai::cfg
