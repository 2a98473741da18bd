#include "output.h"

#include <string>

#include "../../_py/output.h"
#include "wrap.h"

namespace rai::cfg {

namespace {

const char kBeginUpdate[] = "\x1b[?2026h";
const char kEndUpdate[] = "\x1b[?2026l";
const char kEraseLine[] = "\x1b[K";
const char kEraseBelow[] = "\x1b[J";

void append(std::u32string &out, const char *ascii) {
    for (; *ascii != '\0'; ++ascii) out.push_back(static_cast<unsigned char>(*ascii));
}

void move_to(std::u32string &out, Py_ssize_t row, Py_ssize_t column = 0) {
    append(out, ("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H").c_str());
}

// What the screen holds: the last frame written, where it was written and
// what had been written besides frames by then. Plain data only, so that
// nothing is left to release once the interpreter has gone.
struct ScreenHolds {
    bool known = false;
    StyledRows rows;
    FrameSize size{0, 0};
    const void *stream = nullptr;
    unsigned long other_writes = 0;
};

ScreenHolds &screen() {
    static ScreenHolds *held = new ScreenHolds();  // outlives every run
    return *held;
}

void whole_row(std::u32string &out, const Styled &row, Py_ssize_t index, const FrameSize &size) {
    move_to(out, index);
    row.render_into(out);
    // A row that fills the width leaves the cursor on its last cell, which
    // an erase would take with it.
    if (row.cells() < size.columns) append(out, kEraseLine);
}

// Are cluster `x` of `a` and cluster `y` of `b` the same characters in the
// same styles?
bool same_cluster(const Styled &a, const Grapheme &x, const Styled &b, const Grapheme &y) {
    if (x.length != y.length) return false;
    for (Py_ssize_t k = 0; k < x.length; ++k) {
        const size_t i = static_cast<size_t>(x.start + k), j = static_cast<size_t>(y.start + k);
        if (a.text()[i] != b.text()[j] || a.style_at(x.start + k) != b.style_at(y.start + k)) return false;
    }
    return true;
}

// Row `index` drawn over `old`: nothing when it is the same, else from its
// first changed cluster to its last (to its end when the changed part
// takes another number of cells, so that what follows moves).
void changed_row(std::u32string &out, const Styled &row, const Styled &old, Py_ssize_t index) {
    if (row == old) return;
    const std::vector<Grapheme> now = row.clusters(), before = old.clusters();
    size_t first = 0;
    Py_ssize_t column = 0;
    while (first < now.size() && first < before.size() && same_cluster(row, now[first], old, before[first]))
        column += now[first++].cells;
    const Py_ssize_t row_cells = row.cells(), old_cells = old.cells();
    size_t end = now.size();
    if (row_cells == old_cells) {
        size_t old_end = before.size();
        while (end > first && old_end > first && same_cluster(row, now[end - 1], old, before[old_end - 1])) {
            --end;
            --old_end;
        }
    }
    move_to(out, index, column);
    const Py_ssize_t from = first < now.size() ? now[first].start : row.length();
    const Py_ssize_t to = end < now.size() ? now[end].start : row.length();
    row.slice(from, to).render_into(out);
    if (row_cells < old_cells) append(out, kEraseLine);
}

// Does the stream write to a terminal device? Only then can the screen be
// known to hold what was written: a stream that is no terminal (a file, a
// pipe, a recorder) gets every frame whole, each readable on its own.
bool writes_to_a_terminal(const py::object &stream) {
    try {
        py::object fd = stream.attr("fileno")();
        return python::truth(python::ns("os").attr("isatty")(fd));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The text of a frame of `rows`, drawn over `last` (the rows the screen
// holds, fitted to the same size) or, without it, whole.
py::str frame_text(const StyledRows &rows, const FrameSize &size, const StyledRows *last) {
    std::u32string out;
    append(out, kBeginUpdate);
    const Py_ssize_t count = std::min<Py_ssize_t>(static_cast<Py_ssize_t>(rows.size()), size.lines);
    const Py_ssize_t before = last ? static_cast<Py_ssize_t>(last->size()) : size.lines;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Styled &row = rows[static_cast<size_t>(i)];
        if (last && i < before)
            changed_row(out, row, (*last)[static_cast<size_t>(i)], i);
        else
            whole_row(out, row, i, size);
    }
    if (count < size.lines) {
        // The cursor ends at the start of the row after the frame, so that
        // whatever follows on a terminal without the alternate screen starts
        // there; below it is erased what a frame before may have left.
        move_to(out, count);
        if (count < before) append(out, kEraseBelow);
    } else if (count > 0) {
        move_to(out, count - 1);
    }
    append(out, kEndUpdate);
    return str_of(out);
}

}  // namespace

FrameSize frame_size() {
    py::object size = python::ns("terminal_size")();
    Py_ssize_t columns = whole_number(size.attr("columns"));
    Py_ssize_t lines = whole_number(size.attr("lines"));
    return {columns > 0 ? columns : 120, lines > 0 ? lines : 40};
}

void forget_last_frame() { screen().known = false; }

void write_frame(const StyledRows &rows, const FrameSize &size) {
    StyledRows fitted;
    const size_t count = std::min(rows.size(), static_cast<size_t>(std::max<Py_ssize_t>(size.lines, 0)));
    fitted.reserve(count);
    for (size_t i = 0; i < count; ++i) fitted.push_back(cut_to(rows[i], size.columns));
    python::Output output = python::Output::standard();
    ScreenHolds &held = screen();
    const void *stream = output.stream().ptr();
    const bool known = held.known && held.size == size && held.stream == stream &&
                       held.other_writes == python::Output::other_writes() &&
                       writes_to_a_terminal(output.stream());
    py::str text = frame_text(fitted, size, known ? &held.rows : nullptr);
    // Until the frame is out, what the screen shows is not known.
    held.known = false;
    output.frame(text);
    held.known = true;
    held.rows = std::move(fitted);
    held.size = size;
    held.stream = stream;
    held.other_writes = python::Output::other_writes();
}

}  // namespace rai::cfg
