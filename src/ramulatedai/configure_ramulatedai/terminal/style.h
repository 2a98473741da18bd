// Colour and style codes: the spans every screen line is built from.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _ansi(py::object text, py::object code);
py::object color_text(py::object text, py::object hex_color);
py::object make_color_square(py::object hex_color);
py::object dim(py::object text);
py::object make_inverted_text(py::object text);
py::object strip_ansi(py::object text);
py::object render_text_with_cursor(py::object text, py::object cursor_index);

// C++-side shorthands for renderers that build many spans.
py::str color(py::handle text, const char *hex_color);
py::str dimmed(py::handle text);
// Number of characters left once the style codes are stripped.
Py_ssize_t visible_length(py::handle text);

}  // namespace rai::cfg
