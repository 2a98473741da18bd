/*
 * Builds the search field's single row: "/", the pattern with its cursor, then a note. While the
 * field is empty the note is help; when nothing matches it is "no match" in the attention colour;
 * otherwise it is the match status.
 */
#include "search_field.h"

#include "../terminal/cells.h"
#include "editor_frame.h"

namespace rai::cfg {

namespace {

// The least room the pattern keeps before a note goes.
constexpr Py_ssize_t kLeastField = 12;

}  // namespace

Styled search_field_line(const SearchState &search, Py_ssize_t columns) {
    Styled note;
    if (search.field.size() == 0) {
        note = Styled("   Enter keeps it for n/N \u00b7 Esc goes back", Style::grey());
    } else if (search.match_count == 0) {
        note = Styled("   ").add("no match", Style::colour(python::ns("COLOR_ATTENTION")));
    } else {
        note = Styled("   ").add(Styled::ours(search.match_status())).in_style(Style::grey());
    }
    EditorBody field;
    field.add(Styled("/"));
    field.add_field(search.field);
    const Py_ssize_t note_cells = note.cells();
    // When the note would leave the field fewer than 12 cells, the note is dropped. For example,
    // 20 columns with a 14-cell note leaves 6 cells, so the field takes all 20.
    if (columns - note_cells < kLeastField) return field.rows(columns, 1).front();
    return field.rows(columns - note_cells, 1).front().add(note);
}

}  // namespace rai::cfg
