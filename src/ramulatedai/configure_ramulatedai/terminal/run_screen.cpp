#include "run_screen.h"

#include "../settings/descriptions.h"
#include "../settings/enums.h"
#include "marks.h"
#include "pieces.h"
#include "shown_text.h"
#include "style.h"

namespace rai::cfg {

using host::item;
using pieces::join;

py::object render_run_settings_lines(py::object items, py::object selected_index, py::object describe_name) {
    py::object hr = host::ns("HR");
    py::object accent = host::ns("COLOR_ACCENT");

    py::list header;
    header.append(render_tab_bar(py::str("run")));
    header.append(py::str(""));
    header.append(dim(py::str("  Run settings \u2014 run-wide configuration")));
    header.append(hr);

    py::str cursor_on = color(py::str("> "), "E8EEEC");
    py::str cursor_off("  ");
    py::object expanded_glyph = color_text(py::str("\u25be"), accent);
    py::object collapsed_glyph = color_text(py::str("\u25b8"), accent);
    py::str divider = join({py::str("     "), dimmed(py::str("\u2500 rarely changed \u2500"))});
    py::str cycles = dimmed(py::str("  (Enter cycles)"));
    py::str toggles = dimmed(py::str("  (Enter toggles)"));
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
        py::object kind = item(row, "type");
        if (pieces::equals(kind, bucket_kind)) {
            py::object bucket = pieces::text_of(item(row, "bucket"));
            py::object glyph = host::truth(item(row, "is_expanded")) ? expanded_glyph : collapsed_glyph;
            py::str count = dimmed(join({py::str("("), pieces::text_of(item(row, "count")), py::str(")")}));
            body.append(join({cursor, glyph, space, bucket, space, count}));
        } else if (pieces::equals(kind, divider_kind)) {
            body.append(divider);
        } else {
            py::object name = item(row, "name");
            py::object value = item(row, "value");
            py::object value_text = shown_text(pieces::text_of(format_run_setting_value(name, value)));
            py::object hint = py::str("");
            if (!host::is_none(get_enum_options(name)))
                hint = cycles;
            else if (host::is_bool(value))
                hint = toggles;
            body.append(join({cursor, two_spaces, pieces::text_of(name), equals_sign, value_text, hint}));
        }
        ++i;
    }

    py::list footer;
    footer.append(hr);
    if (host::truth(describe_name)) {
        py::object text = pieces::text_of(get_setting_description(describe_name));
        footer.append(dimmed(join({pieces::text_of(describe_name), py::str(" \u2014 "), text})));
    } else {
        footer.append(
            dimmed(py::str("\u2192 expand \u00b7 \u2190 collapse   Enter edit   h describe   "
                           "\u2191\u2193/jk move   Tab switch panel   s start")));
    }

    py::object end = selected_index + py::int_(1);
    return py::make_tuple(header, body, footer, py::make_tuple(selected_index, end));
}

}  // namespace rai::cfg
