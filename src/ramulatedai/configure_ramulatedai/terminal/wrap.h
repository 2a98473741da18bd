// Terminal size, visible width in terminal cells and word wrapping of
// coloured lines.
#pragma once

#include "../../_py/py.h"
#include "styled.h"

namespace rai::cfg {

namespace py = pybind11;

py::object terminal_size();
py::object get_visual_line_count(py::object lines, py::object terminal_columns);
py::object wrap_ansi_line_on_words(py::object line, py::object terminal_columns);
py::object wrap_screen_text_for_terminal(py::object screen_text);

// Terminal rows one line takes when broken at every width boundary, counted
// in terminal cells (1 for a line with no visible text, and 1 for any line
// when columns < 1).
Py_ssize_t visual_rows(py::handle line, Py_ssize_t columns);
Py_ssize_t visual_rows(const Styled &line, Py_ssize_t columns);
// A whole number given by the caller (the host's index protocol).
Py_ssize_t whole_number(py::handle value);

}  // namespace rai::cfg
