#include "run_screen.h"

#include "../settings/enums.h"
#include "fit.h"
#include "marks.h"
#include "pieces.h"
#include "shown_text.h"
#include "style.h"

namespace rai::cfg {

using host::item;
using pieces::join;

namespace {

const std::vector<Hint> kHints = {
    {"\u2192 expand", 0}, {" \u00b7 \u2190 collapse", 4}, {"   Enter edit", 0},
    {"   h describe", 3}, {"   \u2191\u2193/jk move", 1}, {"   Tab switch panel", 2},
    {"   s start", 0}};

// The rows of the screen, each fitted to `columns`; `detail` gets the whole
// text of the selected row when the width cut it.
py::list body_rows(const py::object &items, py::handle selected_index, Py_ssize_t columns,
                   py::object *detail) {
    py::object accent = host::ns("COLOR_ACCENT");
    py::str cursor_plain("> ");
    py::str cursor_on = color(cursor_plain, "E8EEEC");
    py::str cursor_off("  ");
    py::str expanded_plain("\u25be"), collapsed_plain("\u25b8");
    py::object expanded_glyph = color_text(expanded_plain, accent);
    py::object collapsed_glyph = color_text(collapsed_plain, accent);
    py::str rarely("\u2500 rarely changed \u2500");
    py::str divider = join({py::str("     "), dimmed(rarely)});
    py::str cycles_text("  (Enter cycles)"), toggles_text("  (Enter toggles)");
    py::str cycles = dimmed(cycles_text);
    py::str toggles = dimmed(toggles_text);
    py::str space(" ");
    py::str two_spaces("  ");
    py::str equals_sign(" = ");
    py::str bucket_kind("bucket");
    py::str divider_kind("divider");

    py::list body;
    long long i = 0;
    for (py::handle row : items) {
        bool selected = pieces::equals(py::int_(i), selected_index);
        py::handle cursor = selected ? cursor_on : cursor_off;
        Piece cursor_piece =
            styled_piece(selected ? cursor_plain : cursor_off, cursor, Look::plain, py::none());
        py::object kind = item(row, "type");
        std::vector<Piece> line;
        bool cut = false;
        py::object whole_text;
        if (pieces::equals(kind, bucket_kind)) {
            py::object bucket = pieces::text_of(item(row, "bucket"));
            bool open = host::truth(item(row, "is_expanded"));
            py::str count_text = join({py::str("("), pieces::text_of(item(row, "count")), py::str(")")});
            line.push_back(cursor_piece);
            line.push_back(styled_piece(open ? expanded_plain : collapsed_plain,
                                        open ? expanded_glyph : collapsed_glyph, Look::plain, py::none()));
            line.push_back(plain_piece(space));
            line.push_back(plain_piece(bucket, Give::keep_start, {{2, 0}}));
            line.push_back(plain_piece(space));
            line.push_back(dim_piece(count_text, Give::drop, {{1, 0}}));
            whole_text = join({py::str(bucket), space, count_text});
            body.append(fit_line(line, columns, &cut));
        } else if (pieces::equals(kind, divider_kind)) {
            line.push_back(plain_piece(py::str("     "), Give::blanks, {{1, 1}}));
            line.push_back(dim_piece(rarely, Give::keep_start, {{2, 0}}));
            body.append(fit_line(line, columns, nullptr, divider));
        } else {
            py::object name = item(row, "name");
            py::object value = item(row, "value");
            py::object value_text = shown_text(pieces::text_of(format_run_setting_value(name, value)));
            Piece hint = plain_piece(py::str(""));
            if (!host::is_none(get_enum_options(name)))
                hint = styled_piece(cycles_text, cycles, Look::dim, py::none(), Give::drop, {{1, 0}});
            else if (host::is_bool(value))
                hint = styled_piece(toggles_text, toggles, Look::dim, py::none(), Give::drop, {{1, 0}});
            py::str name_text = pieces::text_of(name);
            line.push_back(cursor_piece);
            line.push_back(plain_piece(two_spaces, Give::blanks, {{3, 1}}));
            line.push_back(plain_piece(name_text, Give::keep_start, {{4, 12}, {6, 1}}));
            line.push_back(plain_piece(equals_sign));
            line.push_back(plain_piece(value_text, Give::keep_start, {{2, 8}, {5, 0}}));
            line.push_back(hint);
            whole_text = join({name_text, equals_sign, value_text});
            body.append(fit_line(line, columns, &cut));
        }
        if (selected && cut && detail != nullptr) *detail = whole_text;
        ++i;
    }
    return body;
}

}  // namespace

py::object render_run_settings_lines(py::object items, py::object selected_index, py::object describe_name) {
    py::object hr = host::ns("HR");

    py::list header;
    header.append(render_tab_bar(py::str("run")));
    header.append(py::str(""));
    header.append(dim(py::str("  Run settings \u2014 run-wide configuration")));
    header.append(hr);

    py::list body = body_rows(items, selected_index, kUnlimited, nullptr);

    py::list footer;
    footer.append(hr);
    if (host::truth(describe_name)) {
        footer.append(description_line(describe_name));
    } else {
        footer.append(hints_line(kHints, kUnlimited));
    }

    py::object end = selected_index + py::int_(1);
    return py::make_tuple(header, body, footer, py::make_tuple(selected_index, end));
}

RunSettingsScreen render_run_settings_screen(const py::object &items, Py_ssize_t selected_index,
                                             const py::object &describe_name, Py_ssize_t columns) {
    RunSettingsScreen screen;
    screen.header.add(tab_bar_line("run", columns));
    screen.header.add(py::str(""), 5);
    screen.header.add(
        dimmed(keep_start_cells(py::str("  Run settings \u2014 run-wide configuration"), columns)), 2);
    screen.header.add(rule_line(columns), shed_last::header_rule);

    py::object detail = py::none();
    screen.body = body_rows(items, py::int_(selected_index), columns, &detail);
    const Py_ssize_t rows = PyList_GET_SIZE(screen.body.ptr());

    screen.footer.add(rule_line(columns, row_position(selected_index, rows)));
    if (!host::is_none(detail)) add_detail(screen.footer, detail, columns);
    if (host::truth(describe_name)) {
        add_wrapped(screen.footer, description_line(describe_name), columns, 2, shed_last::wrapped_rest);
    } else {
        screen.footer.add(hints_line(kHints, columns), shed_last::hints);
    }
    screen.focus = py::make_tuple(selected_index, selected_index + 1);
    return screen;
}

}  // namespace rai::cfg
