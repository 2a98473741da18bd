#include "search_field.h"

#include "../terminal/cells.h"
#include "../terminal/style.h"
#include "editor_frame.h"

namespace rai::cfg {

namespace {

// The least room the pattern keeps before a note goes.
constexpr Py_ssize_t kLeastField = 12;

}  // namespace

py::str search_field_line(const SearchState &search, Py_ssize_t columns) {
    py::str note_text;
    py::str note;
    if (search.field.size() == 0) {
        note_text = py::str("   Enter keeps it for n/N \u00b7 Esc goes back");
        note = dimmed(note_text);
    } else if (search.match_count == 0) {
        note_text = py::str("   no match");
        note = host::join({py::str("   "), color_text(py::str("no match"), host::ns("COLOR_ATTENTION"))});
    } else {
        note_text = host::join({py::str("   "), search.match_status()});
        note = dimmed(note_text);
    }
    EditorBody field;
    field.add(py::str("/"));
    field.add_field(search.field);
    const Py_ssize_t note_cells = text_cells(note_text);
    if (columns - note_cells < kLeastField) return field.rows(columns, 1).front();
    return host::join({field.rows(columns - note_cells, 1).front(), note});
}

}  // namespace rai::cfg
