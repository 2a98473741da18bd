#include "wrap.h"

#include <vector>

#include "style.h"

namespace rai::cfg {

namespace {

constexpr Py_UCS4 kEsc = 0x1B;
constexpr Py_UCS4 kBlank = 0x20;

// Visible width: lines without an ESC carry no style code and are measured
// as they stand; others go through strip_ansi.
Py_ssize_t visible_width(py::handle line) {
    if (PyUnicode_Check(line.ptr())) {
        Py_ssize_t length = PyUnicode_GetLength(line.ptr());
        Py_ssize_t esc = PyUnicode_FindChar(line.ptr(), kEsc, 0, length, 1);
        if (esc == -2) throw py::error_already_set();
        if (esc == -1) return length;
    }
    return visible_length(line);
}

py::str checked_str(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) host::raise(PyExc_TypeError, "expected a text line");
    return py::reinterpret_borrow<py::str>(line);
}

// Append the rows of `line` to `rows`.
void wrap_into(py::list &rows, py::handle line_obj, Py_ssize_t columns) {
    if (columns < 1) {
        rows.append(line_obj);
        return;
    }
    py::str line = checked_str(line_obj);
    if (visible_width(line) <= columns) {
        rows.append(line);
        return;
    }

    // Raw position of every visible character; an ESC that does not start a
    // complete style code is itself visible.
    const Py_ssize_t raw_len = PyUnicode_GetLength(line.ptr());
    std::vector<Py_ssize_t> visible_to_raw;
    visible_to_raw.reserve(static_cast<size_t>(raw_len));
    py::object pattern = host::ns("ANSI_ESCAPE_RE");
    Py_ssize_t raw_index = 0;
    while (raw_index < raw_len) {
        if (PyUnicode_ReadChar(line.ptr(), raw_index) == kEsc) {
            py::object match = pattern.attr("match")(line, raw_index);
            if (!match.is_none()) {
                raw_index = match.attr("end")().cast<Py_ssize_t>();
                continue;
            }
        }
        visible_to_raw.push_back(raw_index);
        ++raw_index;
    }

    const Py_ssize_t visible_len = static_cast<Py_ssize_t>(visible_to_raw.size());
    auto plain_at = [&](Py_ssize_t i) { return PyUnicode_ReadChar(line.ptr(), visible_to_raw[i]); };
    const Py_ssize_t rows_before = PyList_GET_SIZE(rows.ptr());
    Py_ssize_t start = 0;
    while (start < visible_len) {
        while (start < visible_len && plain_at(start) == kBlank) ++start;
        if (start >= visible_len) break;
        const Py_ssize_t max_end = std::min(start + columns, visible_len);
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
    Py_ssize_t length = visible_width(line);
    if (length == 0) return 1;
    return (length + columns - 1) / columns;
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
