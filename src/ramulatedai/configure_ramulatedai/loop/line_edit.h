// One line of editable text with a cursor: the text field of the inline
// editors, and of any other one-line field (a search field).
//
// The text is held as code points in a gap buffer whose gap follows the
// cursor lazily: typing, Backspace and Delete at the cursor cost O(1)
// amortised however long the text is, and a cursor key never copies text.
// The text becomes a host string only when asked for (text(), slice()).
#pragma once

#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

class LineEdit {
  public:
    LineEdit() = default;
    // The text of a host string, with the cursor at `cursor` (clamped to
    // the text).
    LineEdit(py::handle text, Py_ssize_t cursor) { assign(text, cursor); }
    void assign(py::handle text, Py_ssize_t cursor);

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(buffer_.size() - (gap_end_ - gap_start_)); }
    Py_ssize_t cursor() const { return cursor_; }
    // The code point at position i (0 <= i < size()).
    Py_UCS4 at(Py_ssize_t i) const {
        const size_t at = static_cast<size_t>(i);
        return buffer_[at < gap_start_ ? at : at + (gap_end_ - gap_start_)];
    }

    // The whole text, or text[from:to] (clamped), as a new host string.
    py::str text() const { return slice(0, size()); }
    py::str slice(Py_ssize_t from, Py_ssize_t to) const;

    // The editing keys: ←/→ and Home/End move the cursor; Backspace
    // ("\x7f") and Delete remove the character before or at it; Ctrl-U
    // ("\x15") removes the text before it; a key of one character that is
    // no control character is typed at it. True when the key is one of
    // these (whether or not it changed anything), false for any other key.
    bool apply_key(py::handle key);

    // A run of typed characters (a paste) in one step, at the cursor, as
    // if each were typed on its own: control characters in it are left
    // out. Returns the number of characters typed.
    Py_ssize_t type_text(py::handle run);

    void move_to(Py_ssize_t position);
    void insert(Py_UCS4 c);
    bool erase_before_cursor();
    bool erase_at_cursor();
    void erase_to_start();

  private:
    void close_gap_at_cursor();

    std::vector<Py_UCS4> buffer_;
    size_t gap_start_ = 0;  // the text is buffer_[0, gap_start_) + buffer_[gap_end_, end)
    size_t gap_end_ = 0;
    Py_ssize_t cursor_ = 0;
};

// One typed character: a key of exactly one character that is no control
// character (C0, DEL or C1: a terminal would obey it when it is echoed).
bool is_typed_character(py::handle key);

}  // namespace rai::cfg
