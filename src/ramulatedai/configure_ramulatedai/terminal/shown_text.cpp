/*
 * Puts a cursor on text from outside. The text is split around the cursor's character, and each
 * piece takes its shown form on its own, so the index still counts raw characters while only the
 * cursor's piece is inverted.
 */
#include "shown_text.h"

#include "style.h"

namespace rai::cfg {

py::object shown_text_with_cursor(py::handle text, py::handle cursor_index) {
    py::object raw = py::reinterpret_borrow<py::object>(text);
    py::object index_object = py::reinterpret_borrow<py::object>(cursor_index);
    if (!host::needs_showing(text)) return render_text_with_cursor(raw, index_object);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t index = index_object.cast<Py_ssize_t>();
    if (index < 0) index = 0;
    if (index > length) index = length;
    py::object before = shown_text(host::substring(text, 0, index));
    // A cursor past the last character shows as an inverted blank after the text. For example,
    // index 3 of "abc" gives "abc" and then an inverted space.
    if (index == length) return host::join({before, make_inverted_text(py::str(" "))});
    py::object current = shown_text(host::substring(text, index, index + 1));
    py::object after = shown_text(host::substring(text, index + 1, length));
    return host::join({before, make_inverted_text(current), after});
}

}  // namespace rai::cfg
