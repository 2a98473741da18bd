#include "shown_text.h"

#include <vector>

#include "style.h"

namespace rai::cfg {

namespace {

// Does the text hold a character that is to be escaped? Line feeds count
// only when they are not kept.
template <typename Char>
bool needs_escaping(const Char *chars, Py_ssize_t n, bool keep_line_feeds) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = chars[i];
        if (is_escaped_when_shown(c) && !(keep_line_feeds && c == '\n')) return true;
    }
    return false;
}

bool needs_escaping(PyObject *s, bool keep_line_feeds) {
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return needs_escaping(static_cast<const Py_UCS1 *>(data), n, keep_line_feeds);
        case PyUnicode_2BYTE_KIND:
            return needs_escaping(static_cast<const Py_UCS2 *>(data), n, keep_line_feeds);
        default:
            return needs_escaping(static_cast<const Py_UCS4 *>(data), n, keep_line_feeds);
    }
}

void append_ascii(std::vector<Py_UCS4> &out, const char *text) {
    for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
}

void append_hex(std::vector<Py_UCS4> &out, Py_UCS4 c, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xf]);
}

py::object escaped(PyObject *s, bool keep_line_feeds) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n) + 16);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_escaped_when_shown(c) || (keep_line_feeds && c == '\n')) {
            out.push_back(c);
        } else if (c == '\t') {
            append_ascii(out, "\\t");
        } else if (c == '\n') {
            append_ascii(out, "\\n");
        } else if (c == '\r') {
            append_ascii(out, "\\r");
        } else if (c < 0x80) {
            append_ascii(out, "\\x");
            append_hex(out, c, 2);
        } else if (c <= 0xffff) {
            append_ascii(out, "\\u");
            append_hex(out, c, 4);
        } else {
            append_ascii(out, "\\U");
            append_hex(out, c, 8);
        }
    }
    // Built from code points, so the new text takes its narrowest form.
    return host::steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

py::object shown(py::handle text, bool keep_line_feeds) {
    if (!PyUnicode_Check(text.ptr()) || !needs_escaping(text.ptr(), keep_line_feeds))
        return py::reinterpret_borrow<py::object>(text);
    return escaped(text.ptr(), keep_line_feeds);
}

}  // namespace

py::object shown_text(py::handle text) { return shown(text, false); }

py::object shown_lines(py::handle text) { return shown(text, true); }

py::object shown_text_with_cursor(py::handle text, py::handle cursor_index) {
    py::object raw = py::reinterpret_borrow<py::object>(text);
    py::object index_object = py::reinterpret_borrow<py::object>(cursor_index);
    if (!PyUnicode_Check(text.ptr()) || !needs_escaping(text.ptr(), false))
        return render_text_with_cursor(raw, index_object);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t index = index_object.cast<Py_ssize_t>();
    if (index < 0) index = 0;
    if (index > length) index = length;
    py::object before = shown_text(host::substring(text, 0, index));
    if (index == length) return host::join({before, make_inverted_text(py::str(" "))});
    py::object current = shown_text(host::substring(text, index, index + 1));
    py::object after = shown_text(host::substring(text, index + 1, length));
    return host::join({before, make_inverted_text(current), after});
}

}  // namespace rai::cfg
