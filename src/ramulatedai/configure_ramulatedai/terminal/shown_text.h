// Text that comes from outside the UI, shown on the terminal as text.
//
// Module ids and class names come from the user's model, type rules,
// override values, list items and paths from config files; any of them may
// hold control characters. Written as they are, the terminal would obey
// them (set the window title, clear the screen, move the cursor over other
// rows). Other characters that are not printable do harm too: a lone
// surrogate (a file name that is not UTF-8) cannot be encoded by a strict
// output, or goes out as a raw byte such as the 8-bit CSI; bidirectional
// controls turn a row around, and zero-width characters, separators and
// spaces other than the blank make two different ids look alike. Every such
// text passes through `shown_text` where it enters a line of a screen, an
// overlay or an editor, so that each of these characters is shown in a
// visible form instead. The text itself is never changed: what is matched,
// saved and returned stays as it was.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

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

// The shown form of a text: tab, line feed and carriage return as \t, \n
// and \r, the other C0 controls and DEL as \x followed by two hexadecimal
// digits (\x1b), every other character that is escaped as \u followed by
// four (\u009b, \u202e, \udce9) or, above U+FFFF, \U followed by eight
// (\U000e0001); every other character as it is. A text with nothing to
// escape, and any value that is not a text, comes back as the very same
// object.
py::object shown_text(py::handle text);

// The same, with each line feed kept as the line end it is: for text that
// is printed as several lines.
py::object shown_lines(py::handle text);

// render_text_with_cursor on the shown form of `text`: the cursor index
// counts characters of `text`, and the character under it is inverted in
// its shown form (all of \x1b, for an escape). The same result as
// render_text_with_cursor for a text with nothing to escape.
py::object shown_text_with_cursor(py::handle text, py::handle cursor_index);

}  // namespace rai::cfg
