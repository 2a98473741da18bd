// The shown form of text that comes from outside the package.
//
// Module ids and class names come from the user's model; type rules,
// override values, list items and paths from config files and from the
// command line; error texts quote them. Any of them may hold control
// characters. Written as they are, a terminal would obey them (set the
// window title, clear the screen, move the cursor over other rows). Other
// characters that are not printable do harm too: a lone surrogate (a file
// name that is not UTF-8) cannot be encoded by a strict output, or goes out
// as a raw byte such as the 8-bit CSI; bidirectional controls turn a row
// around, and zero-width characters, separators and spaces other than the
// blank make two different names look alike. Every such text is shown in
// this form wherever the package or its example writes it, so that each of
// these characters appears in a visible form instead. The text itself is
// never changed: what is matched, opened, saved and returned stays as it
// was. The form holds only printable characters, so showing a shown text
// again changes nothing.
#pragma once

#include <vector>

#include "py.h"

namespace rai::python {

// C0 controls (tab and line end among them), DEL and C1 controls: what a
// typed character or a typed file name may not hold.
inline bool is_control_character(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// A character the shown form escapes: every character the host's
// str.isprintable() calls not printable (the controls above, lone
// surrogates, format characters such as U+200B and U+202E, the line and
// paragraph separators, spaces other than the blank, unassigned and private
// code points). The blank itself is printable.
inline bool is_escaped_when_shown(Py_UCS4 c) {
    if (c < 0x7f) return c < 0x20;
    return !Py_UNICODE_ISPRINTABLE(c);
}

namespace detail {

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

inline bool needs_escaping(PyObject *s, bool keep_line_feeds) {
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

inline void append_ascii(std::vector<Py_UCS4> &out, const char *text) {
    for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
}

inline void append_hex(std::vector<Py_UCS4> &out, Py_UCS4 c, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xf]);
}

inline py::object escaped(PyObject *s, bool keep_line_feeds) {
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
    return steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

inline py::object shown(py::handle text, bool keep_line_feeds) {
    if (!PyUnicode_Check(text.ptr()) || !needs_escaping(text.ptr(), keep_line_feeds))
        return py::reinterpret_borrow<py::object>(text);
    return escaped(text.ptr(), keep_line_feeds);
}

}  // namespace detail

// Does the text hold a character that its shown form escapes?
inline bool needs_showing(py::handle text) {
    return PyUnicode_Check(text.ptr()) && detail::needs_escaping(text.ptr(), false);
}

// The shown form of a text: tab, line feed and carriage return as \t, \n
// and \r, the other C0 controls and DEL as \x followed by two hexadecimal
// digits (\x1b), every other character that is escaped as \u followed by
// four (\u009b, \u202e, \udce9) or, above U+FFFF, \U followed by eight
// (\U000e0001); every other character as it is. A text with nothing to
// escape, and any value that is not a text, comes back as the very same
// object.
inline py::object shown_text(py::handle text) { return detail::shown(text, false); }

// The same, with each line feed kept as the line end it is: for text that
// is printed as several lines.
inline py::object shown_lines(py::handle text) { return detail::shown(text, true); }

}  // namespace rai::python
