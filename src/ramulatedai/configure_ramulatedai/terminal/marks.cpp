#include "marks.h"

#include "../targets/modes.h"
#include "style.h"

namespace rai::cfg {

namespace {

const char *const kBlock = "\u2588\u2588";
const char *const kBlank5 = "     ";

py::tuple marker(py::handle display, const char *plain) { return py::make_tuple(display, py::str(plain)); }

py::tuple blank_marker() { return marker(py::str(kBlank5), kBlank5); }

}  // namespace

py::object render_tab_bar(py::object active_screen) {
    py::object accent = host::ns("COLOR_ACCENT");
    py::object targets = py::str("Targets");
    py::object run = py::str("Run settings");
    if (active_screen.equal(py::str("targets")))
        targets = color_text(targets, accent);
    else
        run = color_text(run, accent);
    return host::join({py::str("[ "), targets, py::str(" \u2502 "), run, py::str(" ]"),
                       py::str("            "), dimmed(py::str("[Tab] switch panel    ? help"))});
}

py::object mode_verb(py::object mode) {
    py::object verbs = host::ns("MODE_VERB");
    return verbs.attr("get")(mode, host::str(mode));
}

py::object make_block(py::object mode) { return color_text(py::str(kBlock), get_color_hex_for_mode(mode)); }

py::object make_target_marker(py::object entry, py::object record) {
    if (host::truth(py::object(entry[py::str("in_replaced")]))) return blank_marker();
    py::object eff = record[py::str("eff")];
    if (eff.is_none()) {
        if (py::object(entry[py::str("direct_param_count")]) > py::int_(0)) {
            py::object attention = host::ns("COLOR_ATTENTION");
            py::str glyph_display = color_text(py::str("!"), attention);
            py::str block_display = color_text(py::str(kBlock), attention);
            return marker(host::join({glyph_display, py::str(" "), block_display, py::str(" ")}),
                          "! \u2588\u2588 ");
        }
        return blank_marker();
    }
    py::object block_display = make_block(eff);
    py::object source = record[py::str("source")];
    if (source.equal(py::str("inherited")))
        return marker(host::join({py::str("\u21b3 "), block_display, py::str(" ")}), "\u21b3 \u2588\u2588 ");
    if (source.equal(py::str("id")))
        return marker(host::join({py::str("* "), block_display, py::str(" ")}), "* \u2588\u2588 ");
    return marker(host::join({py::str("  "), block_display, py::str(" ")}), "  \u2588\u2588 ");
}

}  // namespace rai::cfg
