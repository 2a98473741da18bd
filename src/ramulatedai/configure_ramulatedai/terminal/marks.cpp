/*
 * Builds the styled fragments of the terminal UI: the tab bar, the coloured mode blocks and the
 * five-cell markers on target rows, horizontal rules with an optional label, the row-position
 * text, setting descriptions and default notes, and hint lines. Lines that may not fit are made of
 * pieces, each with a give policy and an order, which `fit_line` shrinks to the window width. When
 * colours are off, each mode gets a pattern of its own instead of a colour. `MarkerCache` builds
 * each kind of target marker once and reuses it for later rows.
 */
#include "marks.h"

#include "../settings/defaults.h"
#include "../settings/descriptions.h"
#include "../targets/modes.h"
#include "../targets/rules.h"
#include "fit.h"
#include "pieces.h"
#include "style.h"

namespace rai::cfg {

namespace {

const char *const kBlock = "\u2588\u2588";
// Matches the width of every marker, so rows stay aligned whether or not they show one: "↳ ", two
// block cells and a space make 5, and "!", a space, two block cells and a space also make 5.
const char *const kBlank5 = "     ";
// Without colours each mode keeps a pattern of its own, so that nothing
// tells the modes apart by colour alone.
const char *const kTrackPattern = "\u2591\u2591";
// Two cells, the same width as `kBlock`, so the attention marker keeps its five cells without
// colour.
const char *const kAttentionPattern = "!!";

// The tab bar as its pieces: the gap narrows, then "[Tab] switch panel"
// goes, then "? help".
std::vector<Piece> tab_bar_pieces(bool targets) {
    // Only the name of the active panel gets the accent colour; the other keeps the default style.
    const Style accent = Style::colour(python::ns("COLOR_ACCENT"));
    std::vector<Piece> pieces;
    pieces.push_back(piece(Styled("[ ")));
    pieces.push_back(piece(Styled("Targets", targets ? accent : Style())));
    pieces.push_back(piece(Styled(" \u2502 ")));
    pieces.push_back(piece(Styled("Run settings", targets ? Style() : accent)));
    pieces.push_back(piece(Styled(" ]")));
    pieces.push_back(blanks_piece(12, {{0, 2}}));
    pieces.push_back(piece(Styled("[Tab] switch panel    ", Style::grey()), Give::drop, {{1, 0}}));
    pieces.push_back(piece(Styled("? help", Style::grey()), Give::drop, {{2, 0}}));
    return pieces;
}

}  // namespace

const char kEditedMark[] = "\u270e";

// Builds the unshrunk form of the bar: every piece except the last two, then both hints as one
// grey span. This relies on the two hints being the final pieces of `tab_bar_pieces`.
Styled tab_bar(bool targets) {
    std::vector<Piece> pieces = tab_bar_pieces(targets);
    // The two dimmed hints are one span as a whole line.
    Styled line;
    for (size_t i = 0; i + 2 < pieces.size(); ++i) line.add(pieces[i].text);
    line.add(Styled("[Tab] switch panel    ? help", Style::grey()));
    return line;
}

// Only the exact string "targets" highlights Targets; any other value highlights Run settings.
py::object render_tab_bar(py::object active_screen) {
    return tab_bar(active_screen.equal(py::str("targets"))).render();
}

// Looks the mode up in `MODE_VERB` with `get`, so a mode missing from it falls back to the mode's
// own text.
py::object mode_verb(py::object mode) {
    py::object verbs = python::ns("MODE_VERB");
    return verbs.attr("get")(mode, python::str(mode));
}

// A coloured solid block is used when colours are on or the caller asks for `Blocks::alike`.
// Otherwise "tracked" gets the shaded pattern and every other mode gets an uncoloured solid block.
Styled mode_block(py::handle mode, Blocks blocks) {
    py::object hex = get_color_hex_for_mode(py::reinterpret_borrow<py::object>(mode));
    if (colours_on() || blocks == Blocks::alike) return Styled(kBlock, Style::colour(hex));
    return Styled(pieces::equals(mode, py::str("tracked")) ? kTrackPattern : kBlock);
}

Styled attention_block(Blocks blocks) {
    if (colours_on() || blocks == Blocks::alike)
        return Styled(kBlock, Style::colour(python::ns("COLOR_ATTENTION")));
    return Styled(kAttentionPattern);
}

// Always passes `Blocks::alike`, so the result is the coloured block whatever the colour setting.
py::object make_block(py::object mode) { return mode_block(mode, Blocks::alike).render(); }

namespace {

// The marker of a module that needs a mode: "!" and the attention block.
Styled attention_marker(Blocks blocks) {
    Styled marker("!", Style::colour(python::ns("COLOR_ATTENTION")));
    marker.add(" ").add(attention_block(blocks)).add(" ");
    return marker;
}

// The mode's block after the mark of where the mode comes from.
Styled mode_marker(py::handle mode, ModeSource source, Blocks blocks) {
    // Each source glyph takes two cells, so all three kinds of source keep the same width ("* "
    // for id, two spaces for type).
    const char *glyph = source == ModeSource::inherited ? "\u21b3 " : source == ModeSource::id ? "* " : "  ";
    Styled marker(glyph);
    marker.add(mode_block(mode, blocks)).add(" ");
    return marker;
}

}  // namespace

// Rows inside a replaced module show blanks. A row with no effective mode gets the attention
// marker only when `direct_param_count` is positive. Any source other than "inherited" or "id"
// counts as a type source.
Styled target_marker(py::handle entry, py::handle record, Blocks blocks) {
    if (python::truth(python::item(entry, "in_replaced"))) return Styled(kBlank5);
    py::object mode = python::item(record, "eff");
    if (mode.is_none()) {
        if (pieces::positive(python::item(entry, "direct_param_count"))) return attention_marker(blocks);
        return Styled(kBlank5);
    }
    py::object source = python::item(record, "source");
    return mode_marker(mode,
                       source.equal(py::str("inherited")) ? ModeSource::inherited
                       : source.equal(py::str("id"))      ? ModeSource::id
                                                          : ModeSource::type,
                       blocks);
}

// Slots run from 0 to 7. Ramulated uses slots 2–4 and every other mode uses 5–7, offset by the
// source. For example, a tracked mode from an id gives 2 + 3 + 1 = 6.
const Styled &MarkerCache::marker(bool in_replaced, bool owns_params, Mode mode, ModeSource source) {
    // 0 blank, 1 needs a mode, then each mode with each kind of source.
    const int kind = source == ModeSource::inherited ? 0 : source == ModeSource::id ? 1 : 2;
    const size_t slot = in_replaced ? 0
                        : mode == Mode::none
                            ? (owns_params ? 1 : 0)
                            : static_cast<size_t>(2 + (mode == Mode::ramulated ? 0 : 3) + kind);
    // Each slot is built at most once, using the `blocks_` the cache holds. The returned reference
    // stays valid as long as the cache does.
    std::optional<Styled> &made = made_[slot];
    if (made) return *made;
    if (slot == 0)
        made = Styled(kBlank5);
    else if (slot == 1)
        made = attention_marker(blocks_);
    else
        made = mode_marker(mode_text(mode), source, blocks_);
    return *made;
}

// Returns both the rendered form and the plain text of the marker.
py::object make_target_marker(py::object entry, py::object record) {
    Styled marker = target_marker(entry, record);
    return py::make_tuple(marker.render(), marker.plain());
}

// Hands `fit_line` the whole bar, with its single hint span, alongside the pieces from which a
// narrower line is made.
Styled tab_bar_line(const char *active_screen, Py_ssize_t columns) {
    const bool targets = std::string(active_screen) == "targets";
    std::vector<Piece> pieces = tab_bar_pieces(targets);
    const Styled whole = tab_bar(targets);
    return fit_line(pieces, columns, nullptr, &whole);
}

// First widens the rule with "─" up to `columns`. For example, a 60-cell HR at 80 columns gains 20
// cells. A label "Foo" then becomes the 7-cell tag " Foo ──": the rule is cut to 73 cells and the
// tag appended, giving 80. When the tag plus 4 exceeds the width, only the label is shown, cut to
// `columns`.
Styled rule_line(Py_ssize_t columns, const std::string &label) {
    Styled hr = Styled::ours(python::ns("HR"));
    // A frame's rule spans the window: a wide window's rows do.
    if (columns != kUnlimited && columns > hr.length())
        hr.add(Styled::ours(pieces::repeat("\u2500", columns - hr.length())));
    const Py_ssize_t width = std::min<Py_ssize_t>(columns, hr.length());
    if (label.empty()) return hr.slice(0, std::max<Py_ssize_t>(0, width));
    Styled tag((" " + label + " \u2500\u2500").c_str());
    if (tag.length() + 4 > width) return cut_to(Styled(label.c_str()), columns);
    return hr.slice(0, width - tag.length()).add(tag);
}

// Shows a 1-based position clamped into range. With 5 rows, selected -1 gives "row 1 of 5" and
// selected 9 gives "row 5 of 5"; with no rows the result is "row 0 of 0".
std::string row_position(Py_ssize_t selected, Py_ssize_t rows) {
    const Py_ssize_t at = rows == 0 ? 0 : std::min(std::max<Py_ssize_t>(selected, 0), rows - 1) + 1;
    return "row " + std::to_string(at) + " of " + std::to_string(rows);
}

Styled description_line(const py::object &describe_name) {
    py::str description = pieces::text_of(get_setting_description(describe_name));
    return Styled::ours(pieces::join({pieces::text_of(describe_name), py::str(" \u2014 "), description}),
                        Style::grey());
}

// When `described_default` returns nothing, the note ends with "the default is " and no value
// after it.
Styled default_note(const py::object &setting_name) {
    Styled note(kEditedMark);
    note.add(" ").add(Styled::ours(setting_name)).add(": the default is ");
    if (std::optional<py::str> named = described_default(setting_name)) note.add(Styled::outside(*named));
    return note;
}

// The hints are joined as one grey line when it fits in the given cells. Otherwise hints with
// order 0 are kept from their start with order 100, and the rest are dropped according to their
// own order.
Styled hints_line(const std::vector<Hint> &hints, Py_ssize_t columns) {
    std::string whole;
    for (const Hint &hint : hints) whole += hint.text;
    Styled text(whole.c_str(), Style::grey());
    if (text.cells() <= columns) return text;
    std::vector<Piece> pieces;
    for (const Hint &hint : hints) {
        if (hint.order == 0)
            pieces.push_back(piece(Styled(hint.text, Style::grey()), Give::keep_start, {{100, 0}}));
        else
            pieces.push_back(piece(Styled(hint.text, Style::grey()), Give::drop, {{hint.order, 0}}));
    }
    return fit_line(pieces, columns);
}

}  // namespace rai::cfg
