/*
 * Holds one editable line as UCS4 code points in a gap buffer, where the text is buffer_[0,
 * gap_start_) followed by buffer_[gap_end_, end). cursor_ is a logical position that does not
 * depend on where the gap is. Every edit first moves the gap to the cursor, then grows or shrinks
 * the gap. Reads go through at(), which steps over the gap, and apply_key maps editing keys onto
 * the cursor moves and edits.
 */
#include "line_edit.h"

#include <algorithm>
#include <cstring>

#include "../../_py/shown_text.h"
#include "../terminal/keys.h"

namespace rai::cfg {

namespace {

// Calls each on every code point of the string in order, reading directly from its internal
// storage without creating objects.
template <typename Each>
void each_code_point(PyObject *text, Each &&each) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) each(PyUnicode_READ(kind, data, i));
}

// Rejects anything but a str with TypeError before any PyUnicode_ macro reads it.
PyObject *checked_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) python::raise(PyExc_TypeError, "the edited text must be a str");
    return text.ptr();
}

}  // namespace

bool is_typed_character(py::handle key) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) == 1 &&
           !python::is_control_character(PyUnicode_READ_CHAR(key.ptr(), 0));
}

void LineEdit::assign(py::handle text, Py_ssize_t cursor) {
    PyObject *s = checked_text(text);
    buffer_.clear();
    buffer_.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
    each_code_point(s, [&](Py_UCS4 c) { buffer_.push_back(c); });
    // All the text sits before an empty gap at the end, and the gap moves only on the first edit.
    gap_start_ = gap_end_ = buffer_.size();
    cursor_ = std::clamp<Py_ssize_t>(cursor, 0, size());
}

py::str LineEdit::slice(Py_ssize_t from, Py_ssize_t to) const {
    from = std::clamp<Py_ssize_t>(from, 0, size());
    // to is clamped to at least from, so a reversed range yields an empty string rather than a
    // negative length.
    to = std::clamp<Py_ssize_t>(to, from, size());
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = from; i < to; ++i) widest = std::max(widest, at(i));
    // Sizing by the widest code point lets PyUnicode_New choose the narrowest storage that fits,
    // for example one byte per character for all-ASCII text.
    PyObject *s = PyUnicode_New(to - from, widest);
    if (s == nullptr) throw py::error_already_set();
    const int kind = PyUnicode_KIND(s);
    void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = from; i < to; ++i) PyUnicode_WRITE(kind, data, i - from, at(i));
    return py::reinterpret_steal<py::str>(s);
}

// Clamping turns ← at position 0 and → at the end into no-ops.
void LineEdit::move_to(Py_ssize_t position) { cursor_ = std::clamp<Py_ssize_t>(position, 0, size()); }

// The gap moves to the cursor only when the text changes there, so moving
// the cursor alone never moves text.
void LineEdit::close_gap_at_cursor() {
    const size_t target = static_cast<size_t>(cursor_);
    if (target < gap_start_) {
        // With the cursor before the gap, the characters between them move up to end at gap_end_.
        // For example, with gap [5,9) and cursor 3, buffer_[3,5) moves to [7,9) and the gap
        // becomes [3,7).
        const size_t count = gap_start_ - target;
        std::memmove(&buffer_[gap_end_ - count], &buffer_[target], count * sizeof(Py_UCS4));
        gap_start_ -= count;
        gap_end_ -= count;
    } else if (target > gap_start_) {
        // Logical position target past the gap sits at buffer index target plus the gap width, so
        // the characters after gap_end_ move down to gap_start_.
        const size_t count = target - gap_start_;
        std::memmove(&buffer_[gap_start_], &buffer_[gap_end_], count * sizeof(Py_UCS4));
        gap_start_ += count;
        gap_end_ += count;
    }
}

void LineEdit::insert(Py_UCS4 c) {
    close_gap_at_cursor();
    if (gap_start_ == gap_end_) {
        // Double the buffer: the gap is the new space, put at the cursor.
        const size_t tail = buffer_.size() - gap_end_;
        // For example, 10 full slots with gap [4,4) grow to 20, the 6 tail characters move to
        // [14,20), and the gap becomes [4,14).
        const size_t grown = std::max<size_t>(16, buffer_.size() * 2);
        buffer_.resize(grown);
        if (tail > 0) std::memmove(&buffer_[grown - tail], &buffer_[gap_end_], tail * sizeof(Py_UCS4));
        gap_end_ = grown - tail;
    }
    buffer_[gap_start_++] = c;
    ++cursor_;
}

bool LineEdit::erase_before_cursor() {
    if (cursor_ == 0) return false;
    close_gap_at_cursor();
    // Growing the gap leftward drops the character before the cursor without moving any data.
    --gap_start_;
    --cursor_;
    return true;
}

bool LineEdit::erase_at_cursor() {
    if (cursor_ >= size()) return false;
    close_gap_at_cursor();
    // Growing the gap rightward drops the character at the cursor, and cursor_ stays where it is.
    ++gap_end_;
    return true;
}

void LineEdit::erase_to_start() {
    close_gap_at_cursor();
    // Everything before the cursor joins the gap, while the text after it stays.
    gap_start_ = 0;
    cursor_ = 0;
}

Py_ssize_t LineEdit::type_text(py::handle run) {
    Py_ssize_t typed = 0;
    each_code_point(checked_text(run), [&](Py_UCS4 c) {
        // Only characters that are kept are counted.
        if (python::is_control_character(c)) return;
        insert(c);
        ++typed;
    });
    return typed;
}

bool LineEdit::apply_key(py::handle key) {
    if (key_is(is_left_key, key)) {
        move_to(cursor_ - 1);
    } else if (key_is(is_right_key, key)) {
        move_to(cursor_ + 1);
    } else if (key_is(is_home_key, key)) {
        move_to(0);
    } else if (key_is(is_end_key, key)) {
        move_to(size());
    } else if (python::text_is(key, "\x7f")) {
        erase_before_cursor();
    } else if (key_is(is_delete_key, key)) {
        erase_at_cursor();
    } else if (python::text_is(key, "\x15")) {
        erase_to_start();
    } else if (is_typed_character(key)) {
        insert(PyUnicode_READ_CHAR(key.ptr(), 0));
    } else {
        // Any other key, such as Enter or Escape, is left to the caller.
        return false;
    }
    return true;
}

}  // namespace rai::cfg
