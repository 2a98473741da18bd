#include "wrap.h"

#include <vector>

#include "cells.h"
#include "style.h"

namespace rai::cfg {

namespace {

constexpr Py_UCS4 kEsc = 0x1B;
constexpr Py_UCS4 kBlank = 0x20;

// Rows a visible text takes when broken at every width boundary: a row
// ends where the next cluster would pass the window's edge, so a wide
// cluster that does not fit on a row starts the next one. A cluster wider
// than the window takes a row of its own. A text of one-cell clusters only
// takes (cells + columns - 1) / columns rows.
Py_ssize_t rows_of_plain(py::handle plain, Py_ssize_t columns) {
    if (!PyUnicode_Check(plain.ptr()) || one_cell_each(plain)) {
        const Py_ssize_t cells = text_cells(plain);
        return cells == 0 ? 1 : (cells + columns - 1) / columns;
    }
    const std::vector<Grapheme> clusters = graphemes_of(plain);
    Py_ssize_t cells = 0;
    bool narrow = true;
    for (const Grapheme &cluster : clusters) {
        cells += cluster.cells;
        narrow = narrow && cluster.cells == 1;
    }
    if (narrow) return cells == 0 ? 1 : (cells + columns - 1) / columns;
    Py_ssize_t rows = 1;
    Py_ssize_t used = 0;
    for (const Grapheme &cluster : clusters) {
        if (used > 0 && used + cluster.cells > columns) {
            ++rows;
            used = 0;
        }
        used += cluster.cells;
    }
    return rows;
}

py::str checked_str(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) host::raise(PyExc_TypeError, "expected a text line");
    return py::reinterpret_borrow<py::str>(line);
}

// Append the rows of `line` to `rows`. Widths are counted in terminal
// cells, and a row is cut only between grapheme clusters: it never takes
// more cells than the window has (but for a single cluster wider than the
// window), and a wide character is never cut in half at the window's edge.
void wrap_into(py::list &rows, py::handle line_obj, Py_ssize_t columns) {
    if (columns < 1) {
        rows.append(line_obj);
        return;
    }
    py::str line = checked_str(line_obj);
    if (visible_cells(line) <= columns) {
        rows.append(line);
        return;
    }

    // The visible characters and their raw positions; an ESC that does not
    // start a complete style code is itself visible.
    const Py_ssize_t raw_len = PyUnicode_GetLength(line.ptr());
    std::vector<Py_UCS4> plain;
    std::vector<Py_ssize_t> visible_to_raw;
    plain.reserve(static_cast<size_t>(raw_len));
    visible_to_raw.reserve(static_cast<size_t>(raw_len));
    py::object pattern = host::ns("ANSI_ESCAPE_RE");
    Py_ssize_t raw_index = 0;
    while (raw_index < raw_len) {
        const Py_UCS4 c = PyUnicode_ReadChar(line.ptr(), raw_index);
        if (c == kEsc) {
            py::object match = pattern.attr("match")(line, raw_index);
            if (!match.is_none()) {
                raw_index = match.attr("end")().cast<Py_ssize_t>();
                continue;
            }
        }
        plain.push_back(c);
        visible_to_raw.push_back(raw_index);
        ++raw_index;
    }
    const Py_ssize_t visible_len = static_cast<Py_ssize_t>(plain.size());
    const std::vector<Grapheme> clusters =
        graphemes_of(host::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, plain.data(), visible_len)));

    // Positions below count clusters. A blank is a cluster of one " ".
    const Py_ssize_t count = static_cast<Py_ssize_t>(clusters.size());
    auto is_blank = [&](Py_ssize_t k) {
        const Py_ssize_t at = clusters[k].start;
        const Py_ssize_t next = k + 1 < count ? clusters[k + 1].start : visible_len;
        return plain[at] == kBlank && next == at + 1;
    };
    const Py_ssize_t rows_before = PyList_GET_SIZE(rows.ptr());
    Py_ssize_t start = 0;
    while (start < count) {
        while (start < count && is_blank(start)) ++start;
        if (start >= count) break;
        // The window: the clusters from `start` that fit in `columns` cells.
        Py_ssize_t max_end = start;
        Py_ssize_t used = 0;
        while (max_end < count && used + clusters[max_end].cells <= columns)
            used += clusters[max_end++].cells;
        if (max_end == start) ++max_end;  // one cluster wider than the window: a row of its own
        Py_ssize_t end = count;
        if (max_end != count) {
            Py_ssize_t split_at = -1;
            for (Py_ssize_t k = max_end - 1; k >= start; --k) {
                if (is_blank(k)) {
                    split_at = k;
                    break;
                }
            }
            end = split_at > start ? split_at : max_end;
        }
        const Py_ssize_t raw_start = visible_to_raw[clusters[start].start];
        const Py_ssize_t raw_end = end >= count ? raw_len : visible_to_raw[clusters[end].start];
        rows.append(host::substring(line, raw_start, raw_end).attr("rstrip")());
        start = (end < count && is_blank(end)) ? end + 1 : end;
    }
    // A line of nothing but blanks stays whole.
    if (PyList_GET_SIZE(rows.ptr()) == rows_before) rows.append(line);
}

}  // namespace

Py_ssize_t whole_number(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    Py_ssize_t n = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

Py_ssize_t visual_rows(py::handle line, Py_ssize_t columns) {
    if (columns < 1) return 1;
    return rows_of_plain(plain_text(line), columns);
}

py::object terminal_size() {
    return host::ns("shutil").attr("get_terminal_size")(py::arg("fallback") = py::make_tuple(120, 40));
}

py::object get_visual_line_count(py::object lines, py::object terminal_columns) {
    const Py_ssize_t columns = whole_number(terminal_columns);
    Py_ssize_t total = 0;
    for (py::handle line : lines) total += visual_rows(line, columns);
    return py::int_(total);
}

py::object wrap_ansi_line_on_words(py::object line, py::object terminal_columns) {
    py::list rows;
    wrap_into(rows, line, whole_number(terminal_columns));
    return std::move(rows);
}

py::object wrap_screen_text_for_terminal(py::object screen_text) {
    const Py_ssize_t columns = whole_number(host::ns("terminal_size")().attr("columns"));
    py::str text = checked_str(screen_text);
    py::str newline("\n");
    PyObject *split = PyUnicode_Split(text.ptr(), newline.ptr(), -1);
    if (split == nullptr) throw py::error_already_set();
    py::list lines = py::reinterpret_steal<py::list>(split);
    py::list wrapped;
    for (py::handle raw_line : lines) wrap_into(wrapped, raw_line, columns);
    PyObject *joined = PyUnicode_Join(newline.ptr(), wrapped.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

}  // namespace rai::cfg
