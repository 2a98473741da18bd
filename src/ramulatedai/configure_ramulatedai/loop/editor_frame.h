// The middle line of an inline editor's frame, and the part of it that is
// drawn: all of it, word-wrapped, when it fits the window, else the rows
// around the cursor (or the selected slot), cut between grapheme clusters,
// with "…" where text is cut off. Drawing costs what the window shows, not
// the length of the text.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "../terminal/styled.h"
#include "line_edit.h"

namespace rai::cfg {

namespace py = pybind11;

class EditorBody {
  public:
    // A piece of the line in its style; `focus` keeps it on screen.
    void add(Styled text, bool focus = false);
    // The edited text with its cursor (the character under it inverted, an
    // inverted blank at the end), in its shown form; the cursor is kept on
    // screen. The line must outlive the body.
    void add_field(const LineEdit &line);

    // The whole line.
    Styled whole() const;
    // The rows drawn, each "  " and a part of the line, at most `rows` of
    // them and each at most `columns` cells wide.
    StyledRows rows(Py_ssize_t columns, Py_ssize_t rows) const;

  private:
    struct Piece {
        Styled text;  // unused for the field
        bool focus;
        const LineEdit *field;
    };
    Py_ssize_t length(const Piece &piece) const;
    // Positions [from, to) of the line as drawn; `focus_at` is set to the
    // drawn position of the focus (when it lies inside).
    Styled material(Py_ssize_t from, Py_ssize_t to, Py_ssize_t &focus_at) const;

    std::vector<Piece> pieces_;
};

}  // namespace rai::cfg
