// Widths in terminal cells, as the wcwidth library measures text.
//
// A text is cut into grapheme clusters as wcwidth.iter_graphemes cuts it,
// and each cluster takes the cells wcwidth.width gives it (a cluster that
// is one control character takes one cell: the texts measured are shown
// forms, where a control character stands only in an escape sequence that
// is not a style code, shown one column per character). A row of text is
// cut only between clusters, so a mark, a selector, a skin tone or the
// second half of a flag stays with the character it belongs to.
//
// wcwidth is imported on first need. Characters below U+0300 (but a
// carriage return, which joins a line feed after it) are each a cluster of
// one cell, told without a look-up; a text made of them only is measured
// by its length. The cells of every cluster met are kept for the life of
// the process.
#pragma once

#include <initializer_list>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// One grapheme cluster of a text: its first character, its length in
// characters and its cells.
// Characters below this code point are told without a look-up.
constexpr Py_UCS4 kFirstMeasured = 0x300;

// Is the character a cluster of one cell of its own, told without a
// look-up? One below U+0300 is (but a carriage return, which joins a line
// feed after it), unless a character at or above U+0300 after it joins it.
inline bool is_one_cell_character(Py_UCS4 c) { return c < kFirstMeasured && c != 0x0D; }

struct Grapheme {
    Py_ssize_t start;
    Py_ssize_t length;
    Py_ssize_t cells;
};

// The clusters of a text (a str), in order; their lengths add up to the
// text's length.
std::vector<Grapheme> graphemes_of(py::handle text);

// Is every character of the text (a str) a cluster of one cell, told
// without a look-up?
bool one_cell_each(py::handle text);

// Cells a text takes as it stands (style codes are not skipped here); the
// length of any value that is not a text.
Py_ssize_t text_cells(py::handle text);
// Cells the texts take written one after another: a cluster may run on
// from one into the next.
Py_ssize_t text_cells(std::initializer_list<py::handle> texts);

}  // namespace rai::cfg
