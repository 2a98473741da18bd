#include "style.h"

#include "styled.h"

namespace rai::cfg {

namespace {

bool colours = true;

// One colour component: characters [start, start + 2) of the colour read as a
// base-16 number. Plain hex digits are read here; anything else is handed to
// the host's int(text, 16), which decides what it accepts and raises its own
// ValueError otherwise.
long component(py::handle hex_color, Py_ssize_t start) {
    Py_ssize_t n = PyUnicode_GetLength(hex_color.ptr());
    if (start + 2 <= n) {
        int hi = hex_digit(PyUnicode_ReadChar(hex_color.ptr(), start));
        int lo = hex_digit(PyUnicode_ReadChar(hex_color.ptr(), start + 1));
        if (hi >= 0 && lo >= 0) return hi * 16 + lo;
    }
    PyObject *part = PyUnicode_Substring(hex_color.ptr(), std::min(start, n), std::min(start + 2, n));
    if (part == nullptr) throw py::error_already_set();
    PyObject *value = PyLong_FromUnicodeObject(part, 16);
    Py_DECREF(part);
    if (value == nullptr) throw py::error_already_set();
    long result = PyLong_AsLong(value);
    Py_DECREF(value);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// `text` in its text form as one span of `style`: its opening, the text and
// the reset (the text alone for no style).
py::str span(py::handle text, Style style) {
    py::str body = python::str(text);
    if (style.plain()) return body;
    PyObject *s = PyUnicode_FromFormat("%s%U%s", style.opening().c_str(), body.ptr(), kReset);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str color_span(py::handle text, py::handle hex_color) {
    if (!colours) return python::str(text);
    if (!PyUnicode_Check(hex_color.ptr())) {
        // Slicing a non-text colour fails the way the host's slicing does.
        hex_color[py::slice(0, 2, 1)];
        python::raise(PyExc_TypeError, "hex_color must be a string");
    }
    long r = component(hex_color, 0);
    long g = component(hex_color, 2);
    long b = component(hex_color, 4);
    return span(text, Style::rgb(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)));
}

}  // namespace

int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

py::object _ansi(py::object text, py::object code) {
    py::str code_text = python::str(code);
    py::str body = python::str(text);
    PyObject *s = PyUnicode_FromFormat("\x1b[%Um%U\x1b[0m", code_text.ptr(), body.ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::object color_text(py::object text, py::object hex_color) { return color_span(text, hex_color); }

py::object make_color_square(py::object hex_color) { return color_span(py::str("\u2588"), hex_color); }

py::object dim(py::object text) { return span(text, Style::grey()); }

py::object make_inverted_text(py::object text) { return span(text, Style::inverse()); }

py::object strip_ansi(py::object text) {
    // Anything but a text fails as the pattern's own substitution fails.
    if (!PyUnicode_Check(text.ptr())) return python::ns("ANSI_ESCAPE_RE").attr("sub")(py::str(""), text);
    return plain_text(text);
}

py::object render_text_with_cursor(py::object text, py::object cursor_index) {
    Py_ssize_t length = python::len(text);
    Py_ssize_t index = cursor_index.cast<Py_ssize_t>();
    if (index < 0) index = 0;
    if (index > length) index = length;
    if (index == length) {
        PyObject *s = PyUnicode_Concat(text.ptr(), make_inverted_text(py::str(" ")).ptr());
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }
    py::object before = text[py::slice(0, index, 1)];
    py::object current_char = text[py::int_(index)];
    py::object after = text[py::slice(index + 1, length, 1)];
    return before + make_inverted_text(current_char) + after;
}

py::object plain_text(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) return strip_ansi(py::reinterpret_borrow<py::object>(line));
    Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    Py_ssize_t esc = PyUnicode_FindChar(line.ptr(), 0x1B, 0, length, 1);
    if (esc == -2) throw py::error_already_set();
    if (esc == -1) return py::reinterpret_borrow<py::object>(line);
    return Styled::parse(line).plain();
}

bool colours_on() { return colours; }

ColourChoice::ColourChoice() : before_(colours) {
    py::object value = python::ns("os").attr("environ").attr("get")("NO_COLOR");
    colours = !(python::is_str(value) && python::len(value) > 0);
}

ColourChoice::~ColourChoice() { colours = before_; }

}  // namespace rai::cfg
