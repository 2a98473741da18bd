#include "marks.h"

#include "../settings/descriptions.h"
#include "../targets/modes.h"
#include "fit.h"
#include "pieces.h"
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

namespace {

// The markers by what they show: blank, "!" for a module that needs a mode,
// or the mode's block after the mark of where the mode comes from.
py::tuple attention_marker() {
    py::object attention = host::ns("COLOR_ATTENTION");
    py::str glyph_display = color_text(py::str("!"), attention);
    py::str block_display = color_text(py::str(kBlock), attention);
    return marker(host::join({glyph_display, py::str(" "), block_display, py::str(" ")}), "! \u2588\u2588 ");
}

py::tuple mode_marker(py::handle block_display, ModeSource source) {
    if (source == ModeSource::inherited)
        return marker(host::join({py::str("\u21b3 "), block_display, py::str(" ")}), "\u21b3 \u2588\u2588 ");
    if (source == ModeSource::id)
        return marker(host::join({py::str("* "), block_display, py::str(" ")}), "* \u2588\u2588 ");
    return marker(host::join({py::str("  "), block_display, py::str(" ")}), "  \u2588\u2588 ");
}

}  // namespace

py::object make_target_marker(py::object entry, py::object record) {
    if (host::truth(py::object(entry[py::str("in_replaced")]))) return blank_marker();
    py::object mode = record[py::str("eff")];
    if (mode.is_none()) {
        if (py::object(entry[py::str("direct_param_count")]) > py::int_(0)) return attention_marker();
        return blank_marker();
    }
    py::object block_display = make_block(mode);
    py::object source = record[py::str("source")];
    if (source.equal(py::str("inherited"))) return mode_marker(block_display, ModeSource::inherited);
    if (source.equal(py::str("id"))) return mode_marker(block_display, ModeSource::id);
    return mode_marker(block_display, ModeSource::type);
}

py::object MarkerCache::marker(bool in_replaced, bool owns_params, Mode mode, ModeSource source) {
    // 0 blank, 1 needs a mode, then each mode with each kind of source.
    const int kind = source == ModeSource::inherited ? 0 : source == ModeSource::id ? 1 : 2;
    const size_t slot = in_replaced ? 0
                        : mode == Mode::none
                            ? (owns_params ? 1 : 0)
                            : static_cast<size_t>(2 + (mode == Mode::ramulated ? 0 : 3) + kind);
    py::object &made = made_[slot];
    if (made) return made;
    if (slot == 0)
        made = blank_marker();
    else if (slot == 1)
        made = attention_marker();
    else
        made = mode_marker(make_block(py::reinterpret_borrow<py::object>(mode_text(mode))), source);
    return made;
}

py::str tab_bar_line(const char *active_screen, Py_ssize_t columns) {
    py::object whole = render_tab_bar(py::str(active_screen));
    py::object accent = host::ns("COLOR_ACCENT");
    const bool targets = std::string(active_screen) == "targets";
    py::str targets_label("Targets"), run_label("Run settings");
    std::vector<Piece> pieces;
    pieces.push_back(plain_piece(py::str("[ ")));
    pieces.push_back(styled_piece(targets_label, targets ? color_text(targets_label, accent) : targets_label,
                                  Look::plain, py::none()));
    pieces.push_back(plain_piece(py::str(" \u2502 ")));
    pieces.push_back(styled_piece(run_label, targets ? run_label : color_text(run_label, accent), Look::plain,
                                  py::none()));
    pieces.push_back(plain_piece(py::str(" ]")));
    pieces.push_back(blanks_piece(12, {{0, 2}}));
    pieces.push_back(dim_piece(py::str("[Tab] switch panel    "), Give::drop, {{1, 0}}));
    pieces.push_back(dim_piece(py::str("? help"), Give::drop, {{2, 0}}));
    return fit_line(pieces, columns, nullptr, whole);
}

py::str rule_line(Py_ssize_t columns, const std::string &label) {
    py::str hr = host::str(host::ns("HR"));
    const Py_ssize_t width = std::min<Py_ssize_t>(columns, PyUnicode_GET_LENGTH(hr.ptr()));
    if (label.empty()) return host::substring(hr, 0, std::max<Py_ssize_t>(0, width));
    py::str tag(" " + label + " \u2500\u2500");
    const Py_ssize_t tag_cells = PyUnicode_GET_LENGTH(tag.ptr());
    if (tag_cells + 4 > width) return keep_start_cells(py::str(label), columns);
    return host::join({host::substring(hr, 0, width - tag_cells), tag});
}

std::string row_position(Py_ssize_t selected, Py_ssize_t rows) {
    const Py_ssize_t at = rows == 0 ? 0 : std::min(std::max<Py_ssize_t>(selected, 0), rows - 1) + 1;
    return "row " + std::to_string(at) + " of " + std::to_string(rows);
}

py::str description_line(const py::object &describe_name) {
    py::str description = pieces::text_of(get_setting_description(describe_name));
    return dimmed(pieces::join({pieces::text_of(describe_name), py::str(" \u2014 "), description}));
}

py::str hints_line(const std::vector<Hint> &hints, Py_ssize_t columns) {
    std::string whole;
    for (const Hint &hint : hints) whole += hint.text;
    py::str text(whole);
    if (PyUnicode_GET_LENGTH(text.ptr()) <= columns) return dimmed(text);
    std::vector<Piece> pieces;
    for (const Hint &hint : hints) {
        if (hint.order == 0)
            pieces.push_back(dim_piece(py::str(hint.text), Give::keep_start, {{100, 0}}));
        else
            pieces.push_back(dim_piece(py::str(hint.text), Give::drop, {{hint.order, 0}}));
    }
    return fit_line(pieces, columns);
}

}  // namespace rai::cfg
