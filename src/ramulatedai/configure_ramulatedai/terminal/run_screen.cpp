/*
 * Lays out the Run settings screen, whose rows are host dicts of three kinds: a bucket header, the
 * "rarely changed" divider, and a setting with its name and value. body_rows builds each row from
 * pieces, each with a way to give up width, and fits the row to a width. render_run_settings_lines
 * calls it with no width limit and returns host lists of rendered text. render_run_settings_screen
 * fits everything to `columns` and collects notes on the selected row for its footer. Both take
 * kHints as the footer when no setting is being described.
 */
#include "run_screen.h"

#include <optional>

#include "../settings/defaults.h"
#include "../settings/enums.h"
#include "fit.h"
#include "marks.h"
#include "pieces.h"
#include "style.h"

namespace rai::cfg {

using python::item;

namespace {

// The footer's key hints, shared by both renderers; hints_line fits them to the width it is given.
const std::vector<Hint> kHints = {
    {"\u2192 expand", 0}, {" \u00b7 \u2190 collapse", 4}, {"   Enter edit", 0},
    {"   h describe", 3}, {"   \u2191\u2193/jk move", 1}, {"   Tab switch panel", 2},
    {"   s start", 0}};

// What a frame tells of the selected row under the rows: its whole text
// when the width cut it, and the default of a setting whose value is not it.
struct SelectedNotes {
    // Set only when the selected row was cut to fit.
    std::optional<Styled> whole;
    // Set only when the selected setting differs from its default.
    std::optional<Styled> default_note;
};

// The rows of the screen, each fitted to `columns`. The value comes from the
// configuration object, and is shown in its shown form. With `notes` (a
// frame's rows), a setting whose value is not its default is marked, and
// `notes` gets what the frame tells of the selected row.
StyledRows body_rows(const py::object &items, py::handle selected_index, Py_ssize_t columns,
                     SelectedNotes *notes) {
    const Style accent = Style::colour(python::ns("COLOR_ACCENT"));
    const Style grey = Style::grey();
    const Styled cursor_on("> ", Style::colour("E8EEEC"));
    const Styled cursor_off("  ");
    py::str bucket_kind("bucket");
    py::str divider_kind("divider");

    StyledRows body;
    long long i = 0;
    for (py::handle row : items) {
        // Compared by host equality, so any host value equal to the index selects the row; an
        // index that matches no row leaves every row without a cursor.
        bool selected = pieces::equals(py::int_(i), selected_index);
        Piece cursor_piece = piece(selected ? cursor_on : cursor_off);
        py::object kind = item(row, "type");
        std::vector<Piece> line;
        // fit_line sets this when the width cut the line; the divider passes no flag, so a cut
        // divider is never noted.
        bool cut = false;
        Styled whole_text;
        if (pieces::equals(kind, bucket_kind)) {
            Styled bucket = Styled::ours(item(row, "bucket"));
            bool open = python::truth(item(row, "is_expanded"));
            Styled count("(");
            count.add(Styled::ours(item(row, "count"))).add(")");
            line.push_back(cursor_piece);
            line.push_back(piece(Styled(open ? "\u25be" : "\u25b8", accent)));
            line.push_back(piece(Styled(" ")));
            line.push_back(piece(bucket, Give::keep_start, {{2, 0}}));
            line.push_back(piece(Styled(" ")));
            line.push_back(piece(count.in_style(grey), Give::drop, {{1, 0}}));
            // The uncut text, without cursor or hint, shown in the footer only when the row was
            // cut.
            whole_text = bucket;
            whole_text.add(" ").add(count);
            body.push_back(fit_line(line, columns, &cut));
        } else if (pieces::equals(kind, divider_kind)) {
            const Styled rarely("\u2500 rarely changed \u2500", grey);
            Styled divider("     ");
            divider.add(rarely);
            line.push_back(piece(Styled("     "), Give::blanks, {{1, 1}}));
            line.push_back(piece(rarely, Give::keep_start, {{2, 0}}));
            body.push_back(fit_line(line, columns, nullptr, &divider));
        } else {
            py::object name = item(row, "name");
            py::object value = item(row, "value");
            Styled value_text = Styled::outside(pieces::text_of(format_run_setting_value(name, value)));
            Piece hint = piece(Styled());
            // Enum options win over the bool test: a bool setting that has options reads "cycles",
            // not "toggles".
            if (!python::is_none(get_enum_options(name)))
                hint = piece(Styled("  (Enter cycles)", grey), Give::drop, {{1, 0}});
            else if (python::is_bool(value))
                hint = piece(Styled("  (Enter toggles)", grey), Give::drop, {{1, 0}});
            Styled name_text = Styled::ours(name);
            line.push_back(cursor_piece);
            // Only frames pass `notes`, so the list renderer never shows the edited mark or looks
            // up defaults.
            const bool changed = notes != nullptr && differs_from_default(name, value);
            if (changed) {
                line.push_back(piece(Styled(kEditedMark).add(" ")));
                if (selected) notes->default_note = default_note(name);
            } else {
                // Unchanged rows get blanks in the mark's place.
                line.push_back(piece(Styled("  "), Give::blanks, {{3, 1}}));
            }
            line.push_back(piece(name_text, Give::keep_start, {{4, 12}, {6, 1}}));
            line.push_back(piece(Styled(" = ")));
            line.push_back(piece(value_text, Give::keep_start, {{2, 8}, {5, 0}}));
            line.push_back(hint);
            whole_text = name_text;
            whole_text.add(" = ").add(value_text);
            body.push_back(fit_line(line, columns, &cut));
        }
        // The frame needs this only for the selected row, and only when its line lost text.
        if (selected && cut && notes != nullptr) notes->whole = whole_text;
        ++i;
    }
    return body;
}

}  // namespace

// Returns (header, body, footer, focus), where focus is the one-row span starting at the
// selection: selected_index 3 gives (3, 4).
py::object render_run_settings_lines(py::object items, py::object selected_index, py::object describe_name) {
    py::list header;
    header.append(render_tab_bar(py::str("run")));
    header.append(py::str(""));
    header.append(dim(py::str("  Run settings \u2014 run-wide configuration")));
    py::object hr = python::ns("HR");
    header.append(hr);

    py::list body;
    for (const Styled &line : body_rows(items, selected_index, kUnlimited, nullptr))
        body.append(line.render());

    py::list footer;
    footer.append(hr);
    // A truthy describe_name puts its description in the footer in place of the hints.
    if (python::truth(describe_name)) {
        footer.append(description_line(describe_name).render());
    } else {
        footer.append(hints_line(kHints, kUnlimited).render());
    }

    // Host addition, so the end comes out as whatever the host's + gives for selected_index + 1.
    py::object end = selected_index + py::int_(1);
    return py::make_tuple(header, body, footer, py::make_tuple(selected_index, end));
}

RunSettingsScreen render_run_settings_screen(const py::object &items, Py_ssize_t selected_index,
                                             const py::object &describe_name, Py_ssize_t columns) {
    RunSettingsScreen screen;
    screen.header.add(tab_bar_line("run", columns));
    screen.header.add(Styled(), 5);
    screen.header.add(cut_to(Styled("  Run settings \u2014 run-wide configuration", Style::grey()), columns),
                      2);
    screen.header.add(rule_line(columns), shed_last::header_rule);

    SelectedNotes notes;
    screen.body = body_rows(items, py::int_(selected_index), columns, &notes);
    // The row count lets the footer's rule show where the cursor is among the rows.
    const Py_ssize_t rows = static_cast<Py_ssize_t>(screen.body.size());

    screen.footer.add(rule_line(columns, row_position(selected_index, rows)));
    // The whole text of a cut row goes above the default note when a row has both.
    if (notes.whole) add_detail(screen.footer, *notes.whole, columns);
    if (notes.default_note) add_detail(screen.footer, *notes.default_note, columns);
    if (python::truth(describe_name)) {
        add_wrapped(screen.footer, description_line(describe_name), columns, 2, shed_last::wrapped_rest);
    } else {
        screen.footer.add(hints_line(kHints, columns), shed_last::hints);
    }
    // The same one-row focus as the list renderer, here from an integer index: selected 0 gives
    // (0, 1).
    screen.focus = py::make_tuple(selected_index, selected_index + 1);
    return screen;
}

}  // namespace rai::cfg
