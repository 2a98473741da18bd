// The middle line of an inline editor's frame, and the part of it that is
// drawn: all of it, word-wrapped, when it fits the window, else the rows
// around the cursor (or the selected slot), cut between grapheme clusters,
// with "…" where text is cut off. Drawing costs what the window shows, not
// the length of the text.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "line_edit.h"

namespace rai::cfg {

namespace py = pybind11;

class EditorBody {
  public:
    // Shown text (already in its shown form), inverted or not; `focus`
    // keeps it on screen.
    void add(py::str shown, bool inverted = false, bool focus = false);
    // The edited text with its cursor (the character under it inverted, an
    // inverted blank at the end), in its shown form; the cursor is kept on
    // screen. The line must outlive the body.
    void add_field(const LineEdit &line);

    // The whole line, style codes included.
    py::str whole() const;
    // The rows drawn, each "  " and a part of the line, at most `rows` of
    // them and each at most `columns` cells wide.
    std::vector<py::str> rows(Py_ssize_t columns, Py_ssize_t rows) const;

  private:
    struct Piece {
        py::str text;  // unused for the field
        bool inverted;
        bool focus;
        const LineEdit *field;
    };
    struct Span {
        py::str text;
        bool inverted;
    };
    Py_ssize_t length(const Piece &piece) const;
    // The shown text of positions [from, to) of the line; `focus_at` is
    // set to the shown position of the focus (when it lies inside).
    std::vector<Span> material(Py_ssize_t from, Py_ssize_t to, Py_ssize_t &focus_at) const;

    std::vector<Piece> pieces_;
};

}  // namespace rai::cfg
