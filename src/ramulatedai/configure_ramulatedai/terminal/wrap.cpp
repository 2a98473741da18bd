#include "wrap.h"

#include <vector>

#include "cells.h"
#include "style.h"

namespace rai::cfg {

namespace {

constexpr Py_UCS4 kEsc = 0x1B;
constexpr Py_UCS4 kBlank = 0x20;

// Rows a visible text takes when broken at every width boundary: a row
// ends where the next character would pass the window's edge, so a wide
// character that does not fit on a row starts the next one. A character
// wider than the window takes a row of its own. A text of narrow characters
// only takes (cells + columns - 1) / columns rows.
template <typename Char>
Py_ssize_t rows_of_cells(const Char *chars, Py_ssize_t n, Py_ssize_t columns) {
    Py_ssize_t rows = 1;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int width = cell_width(chars[i]);
        if (used > 0 && used + width > columns) {
            ++rows;
            used = 0;
        }
        used += width;
    }
    return rows;
}

Py_ssize_t rows_of_plain(py::handle plain, Py_ssize_t columns) {
    PyObject *s = plain.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        const Py_ssize_t cells = text_cells(plain);
        return cells == 0 ? 1 : (cells + columns - 1) / columns;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND) return rows_of_cells(PyUnicode_2BYTE_DATA(s), n, columns);
    return rows_of_cells(PyUnicode_4BYTE_DATA(s), n, columns);
}

py::str checked_str(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) host::raise(PyExc_TypeError, "expected a text line");
    return py::reinterpret_borrow<py::str>(line);
}

// Append the rows of `line` to `rows`. Widths are counted in terminal
// cells: a row never takes more cells than the window has (but for a single
// character wider than the window), and a wide character is never cut in
// half at the window's edge; a combining mark stays on the row of the
// character it belongs to.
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

    // Raw position and cells of every visible character; an ESC that does
    // not start a complete style code is itself visible.
    const Py_ssize_t raw_len = PyUnicode_GetLength(line.ptr());
    std::vector<Py_ssize_t> visible_to_raw;
    std::vector<unsigned char> cells;
    visible_to_raw.reserve(static_cast<size_t>(raw_len));
    cells.reserve(static_cast<size_t>(raw_len));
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
        visible_to_raw.push_back(raw_index);
        cells.push_back(static_cast<unsigned char>(cell_width(c)));
        ++raw_index;
    }

    const Py_ssize_t visible_len = static_cast<Py_ssize_t>(visible_to_raw.size());
    auto plain_at = [&](Py_ssize_t i) { return PyUnicode_ReadChar(line.ptr(), visible_to_raw[i]); };
    const Py_ssize_t rows_before = PyList_GET_SIZE(rows.ptr());
    Py_ssize_t start = 0;
    while (start < visible_len) {
        while (start < visible_len && plain_at(start) == kBlank) ++start;
        if (start >= visible_len) break;
        // The window: the characters from `start` that fit in `columns` cells.
        Py_ssize_t max_end = start;
        Py_ssize_t used = 0;
        while (max_end < visible_len && used + cells[max_end] <= columns) used += cells[max_end++];
        if (max_end == start) {
            // One character wider than the window: a row of its own.
            ++max_end;
            while (max_end < visible_len && cells[max_end] == 0) ++max_end;
        }
        Py_ssize_t end = visible_len;
        if (max_end != visible_len) {
            Py_ssize_t split_at = -1;
            for (Py_ssize_t i = max_end - 1; i >= start; --i) {
                if (plain_at(i) == kBlank) {
                    split_at = i;
                    break;
                }
            }
            end = split_at > start ? split_at : max_end;
        }
        const Py_ssize_t raw_start = visible_to_raw[start];
        const Py_ssize_t raw_end = end >= visible_len ? raw_len : visible_to_raw[end];
        rows.append(host::substring(line, raw_start, raw_end).attr("rstrip")());
        start = (end < visible_len && plain_at(end) == kBlank) ? end + 1 : end;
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
