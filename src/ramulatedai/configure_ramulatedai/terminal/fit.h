// Fitting lines to the window's width: a line never wraps on the terminal.
//
// A line is assembled from pieces; when it is wider than the window, its
// pieces give way in a fixed order (blanks shrink, notes go, texts are cut
// with "…"), so that what tells rows apart stays. Widths are terminal cells
// and cuts fall between the clusters of cells.h, never inside one; a piece
// cut keeps the style of every character it keeps.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "styled.h"

namespace rai::cfg {

namespace py = pybind11;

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

struct Piece {
    Styled text;
    // The style of the piece's own text, which the "…" of a cut takes (a
    // search match marked in it is no part of it).
    Style look;
    Give give = Give::none;
    std::vector<Step> steps;
    Py_ssize_t cells = -1;  // measured when not given
    // Give::shorter: the forms after the whole one, each taken at the next
    // step; an empty one takes the piece away.
    std::vector<Styled> forms;
    size_t next_form = 0;
    // Give::blanks: takes back the cells that the pieces after it gave up
    // beyond what the line needed (a note that goes whole frees more than
    // the line was over), so that what follows it stays at the right edge.
    bool fills = false;
};

Piece piece(Styled text, Give give = Give::none, std::vector<Step> steps = {});
// A piece of `count` blanks, which shrink at its steps.
Piece blanks_piece(Py_ssize_t count, std::vector<Step> steps = {});
// A piece worded in `forms`, the whole one first, each shorter than the one
// before; a step takes the next.
Piece shorter_piece(std::vector<Styled> forms, std::vector<Step> steps);
// Marks [start, end) of the piece's text as a search match (characters,
// widened to whole grapheme clusters, so a mark never splits what the
// terminal draws as one). An empty span marks nothing.
void mark_piece(Piece &piece, Py_ssize_t start, Py_ssize_t end);

// The pieces joined into one line of at most `columns` cells. `cut` is set
// when any of its text gave way (blanks that narrow do not count). `whole`,
// when given, is the line as drawn when nothing gives way (the same text as
// the pieces, in spans of its own).
Styled fit_line(std::vector<Piece> &pieces, Py_ssize_t columns, bool *cut = nullptr,
                const Styled *whole = nullptr);

// Any width: what a line is fitted to when no window limits it.
constexpr Py_ssize_t kUnlimited = PY_SSIZE_T_MAX / 4;

}  // namespace rai::cfg
