// Fitting lines to the window's width: a line never wraps on the terminal.
//
// A line is assembled from pieces; when it is wider than the window, its
// pieces give way in a fixed order (blanks shrink, notes go, texts are cut
// with "…"), so that what tells rows apart stays. Widths are terminal cells
// and cuts fall between the sequences of cells.h, never inside one.
#pragma once

#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

extern const char *const kEllipsis;

// The first sequences of a plain text (no style codes) that take at most
// `cells` cells.
py::str keep_start_cells(py::handle text, Py_ssize_t cells);

// A line that may hold style codes, cut to `columns` cells: unchanged when
// it fits, else its first sequences and "…", with a reset after it when a
// style code stood in what was kept. `cells` gets the cells of the result.
py::str cut_styled_line(py::handle line, Py_ssize_t columns, Py_ssize_t *cells = nullptr);

// A line that may hold style codes, broken at blanks into rows of at most
// `columns` cells (the word wrapper's rule); each row after the first starts
// with `hang` blanks. A word wider than a row is cut into rows.
void wrap_hanging(py::list &rows, py::handle line, Py_ssize_t columns, Py_ssize_t hang);

// How a piece gives way when its line is too wide.
enum class Give {
    none,        // stays as it is
    blanks,      // blanks that shrink
    drop,        // goes whole
    keep_start,  // cut at its end, "…" after what is kept
    keep_end,    // cut at its start, "…" before what is kept (ids)
    shorter,     // takes its next shorter form at each of its steps
};

// One step of giving way: at `order` (lower first, over all pieces of the
// line) the piece shrinks to `least` cells at most as far as is needed.
struct Step {
    int order;
    Py_ssize_t least;
};

enum class Look { plain, dim, colour };

struct Piece {
    py::object text;    // the visible text, without codes
    py::object styled;  // the same text with its style codes, as drawn when it is whole
    Look look = Look::plain;
    py::object colour;  // the HexColor of a coloured piece
    Give give = Give::none;
    std::vector<Step> steps;
    Py_ssize_t cells = -1;  // measured when not given
    // The part of `text` that a search matched, [mark_start, mark_end) in
    // characters: drawn marked, whole or as far as a cut keeps it.
    Py_ssize_t mark_start = 0;
    Py_ssize_t mark_end = 0;
    // Give::shorter: the forms after the whole one, (text, styled), each
    // taken at the next step; an empty one takes the piece away.
    std::vector<std::pair<py::object, py::object>> forms;
    size_t next_form = 0;
};

Piece plain_piece(py::handle text, Give give = Give::none, std::vector<Step> steps = {});
Piece dim_piece(py::handle text, Give give = Give::none, std::vector<Step> steps = {});
// A piece drawn as `styled`, whose visible text is `text` (restyled with
// `look` and `colour` when it is cut).
Piece styled_piece(py::handle text, py::handle styled, Look look, py::handle colour, Give give = Give::none,
                   std::vector<Step> steps = {});
Piece blanks_piece(Py_ssize_t count, std::vector<Step> steps = {});
// A piece worded in `forms` (text, styled), the whole one first, each
// shorter than the one before; a step takes the next.
Piece shorter_piece(std::vector<std::pair<py::object, py::object>> forms, std::vector<Step> steps);
// Marks [start, end) of the piece's text (characters, widened to whole
// grapheme clusters, so a mark never splits what the terminal draws as one)
// and draws the piece so. An empty span marks nothing.
void mark_piece(Piece &piece, Py_ssize_t start, Py_ssize_t end);

// The pieces joined into one line of at most `columns` cells. `cut` is set
// when any of its text gave way (blanks that narrow do not count). `whole`, when given, is the line as drawn
// when nothing gives way (the same visible text as the pieces).
py::str fit_line(std::vector<Piece> &pieces, Py_ssize_t columns, bool *cut = nullptr,
                 py::handle whole = py::handle());

// Any width: what a line is fitted to when no window limits it.
constexpr Py_ssize_t kUnlimited = PY_SSIZE_T_MAX / 4;

}  // namespace rai::cfg
