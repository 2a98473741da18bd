#include "wrap.h"

#include <vector>

#include "cells.h"
#include "style.h"
#include "styled.h"

namespace rai::cfg {

namespace {

constexpr Py_UCS4 kBlank = 0x20;

// Rows a text of one-cell clusters only takes.
Py_ssize_t rows_of_cells(Py_ssize_t cells, Py_ssize_t columns) {
    return cells == 0 ? 1 : (cells + columns - 1) / columns;
}

// Rows a visible text of these clusters takes when broken at every width
// boundary: a row ends where the next cluster would pass the window's edge,
// so a wide cluster that does not fit on a row starts the next one. A
// cluster wider than the window takes a row of its own.
Py_ssize_t rows_of_clusters(const std::vector<Grapheme> &clusters, Py_ssize_t columns) {
    Py_ssize_t cells = 0;
    bool narrow = true;
    for (const Grapheme &cluster : clusters) {
        cells += cluster.cells;
        narrow = narrow && cluster.cells == 1;
    }
    if (narrow) return rows_of_cells(cells, columns);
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

Py_ssize_t rows_of_plain(py::handle plain, Py_ssize_t columns) {
    if (!PyUnicode_Check(plain.ptr()) || one_cell_each(plain))
        return rows_of_cells(text_cells(plain), columns);
    return rows_of_clusters(graphemes_of(plain), columns);
}

py::str checked_str(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) python::raise(PyExc_TypeError, "expected a text line");
    return py::reinterpret_borrow<py::str>(line);
}

// Append the rows of `line` to `rows`. Widths are counted in terminal
// cells, and a row is cut only between grapheme clusters: it never takes
// more cells than the window has (but for a single cluster wider than the
// window), and a wide character is never cut in half at the window's edge.
// A row is the line's own text between two raw positions, codes included:
// codes before a row's first character belong to no row.
void wrap_into(py::list &rows, py::handle line_obj, Py_ssize_t columns) {
    if (columns < 1) {
        rows.append(line_obj);
        return;
    }
    py::str line = checked_str(line_obj);
    const ScannedLine scanned = scan_line(line);
    const std::vector<Grapheme> clusters = clusters_of(scanned.plain);
    Py_ssize_t cells = 0;
    for (const Grapheme &cluster : clusters) cells += cluster.cells;
    if (cells <= columns) {
        rows.append(line);
        return;
    }
    auto is_blank = [&](size_t k) {
        return clusters[k].length == 1 && scanned.plain[static_cast<size_t>(clusters[k].start)] == kBlank;
    };
    auto cells_of = [&](size_t k) { return clusters[k].cells; };
    const Py_ssize_t raw_len = PyUnicode_GET_LENGTH(line.ptr());
    const std::vector<RowSpan> spans = break_rows(clusters.size(), is_blank, cells_of, columns, BreakRule());
    for (const RowSpan &span : spans) {
        const Py_ssize_t raw_start = scanned.raw_of[static_cast<size_t>(clusters[span.start].start)];
        const Py_ssize_t raw_end = span.end >= clusters.size()
                                       ? raw_len
                                       : scanned.raw_of[static_cast<size_t>(clusters[span.end].start)];
        rows.append(python::substring(line, raw_start, raw_end).attr("rstrip")());
    }
    // A line of nothing but blanks stays whole.
    if (spans.empty()) rows.append(line);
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

Py_ssize_t visual_rows(const Styled &line, Py_ssize_t columns) {
    if (columns < 1) return 1;
    if (line.one_cell_each()) return rows_of_cells(line.length(), columns);
    return rows_of_clusters(line.clusters(), columns);
}

py::object terminal_size() {
    return python::ns("shutil").attr("get_terminal_size")(py::arg("fallback") = py::make_tuple(120, 40));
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
    const Py_ssize_t columns = whole_number(python::ns("terminal_size")().attr("columns"));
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
