/*
 * Builds the overlays drawn over the configuration screens: the type-rules box, the per-target
 * Overrides list, the save choice, the key help, the Targets legend and the quit question. Each
 * overlay except the type-rules box is first built as OverlayParts: a head and a foot of chrome
 * with shed ranks, around body lines that carry hang columns, spacing flags and a focus. The
 * namespace renderers lay the parts out at kUnlimited and return every line in order through
 * all_lines. A frame passes the same parts to overlay_frame, which fits them to the window in
 * fit_overlay and scrolls them with compose_lines, and overlay_fits runs that same fitting to tell
 * whether an overlay needs no scrolling.
 */
#include "overlays.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../settings/defaults.h"
#include "../settings/enums.h"
#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../targets/modes.h"
#include "../targets/summaries.h"
#include "cells.h"
#include "fit.h"
#include "key_help.h"
#include "marks.h"
#include "pieces.h"
#include "style.h"

namespace rai::cfg {

// -- static overlay frame --
py::object render_static_overlay(py::object lines) {
    // PyUnicode_Join returns a new reference, which reinterpret_steal below takes over. A null
    // result means Python raised, for instance when an item of `lines` is not a str, and the
    // pending error is rethrown as error_already_set.
    PyObject *text = PyUnicode_Join(py::str("\n").ptr(), lines.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}
// -- end static overlay frame --

// Overlay renderers.

namespace {

using python::item;

const char *const NEAR_WHITE = "E8EEEC";

py::str text(const char *s) { return py::str(s); }

}  // namespace

namespace {

// Renders the lines of an overlay laid out without a window, in the order head, body, foot.
// Nothing is cut, wrapped or shed here, so every line of the parts comes out, including its blank
// and spacing lines.
py::list all_lines(const OverlayParts &parts) {
    py::list lines;
    for (const Styled &line : parts.head.lines) lines.append(line.render());
    for (const Styled &line : parts.body) lines.append(line.render());
    for (const Styled &line : parts.foot.lines) lines.append(line.render());
    return lines;
}

Style near_white() { return Style::colour(NEAR_WHITE); }

// "  " and a title in near-white.
Styled title_line(const char *title) { return Styled("  ").add(title, near_white()); }

// The rows of the type-rules box: each (cells of its visible text, its
// pieces), the rows fitted to `inner` cells later.
struct BoxRow {
    // The cells of the row's visible text, measured as it would stand after the box's left side.
    Py_ssize_t cells;
    std::vector<Piece> pieces;
    // The row as drawn when it fits: the verb in the mode's colour and the count in grey.
    Styled whole;
};

// Each rule is read by position: item 0 is the type name, item 1 the mode and item 2 the count.
// The same texts are kept as pieces so that make_box can fit a row that is too long. Only the
// count piece is made with Give::drop; the name and verb keep their start.
std::vector<BoxRow> box_rows(const py::object &rules) {
    // A row is measured after the box's left side, which a spacing mark at
    // the start of a type name would widen.
    const Styled left_plain("\u2502 ");
    std::vector<BoxRow> rows;
    for (py::handle rule : rules) {
        Styled type_name = Styled::outside(rule[py::int_(0)]);
        py::object mode = rule[py::int_(1)];
        Styled count = Styled::ours(rule[py::int_(2)]);
        Styled verb = Styled::ours(mode_verb(mode));
        const Style colour = Style::colour(get_color_hex_for_mode(mode));
        Styled verb_text("\u2192 ");
        verb_text.add(verb);
        Styled count_text("  (");
        count_text.add(count).add(")");
        BoxRow row;
        Styled measured = left_plain;
        measured.add(type_name).add(" ").add(verb_text).add(count_text);
        // Measuring with left_plain in front and then taking its cells off again counts the width
        // a leading spacing mark adds to the name, which measuring the row alone would miss.
        row.cells = measured.cells() - left_plain.cells();
        row.whole = type_name;
        row.whole.add(" ").add(verb_text.in_style(colour)).add(count_text.in_style(Style::grey()));
        row.pieces.push_back(piece(type_name, Give::keep_start, {{2, 4}, {3, 1}}));
        row.pieces.push_back(piece(Styled(" ")));
        row.pieces.push_back(piece(verb_text.in_style(colour), Give::keep_start, {{4, 0}}));
        row.pieces.push_back(piece(count_text.in_style(Style::grey()), Give::drop, {{1, 0}}));
        rows.push_back(std::move(row));
    }
    // With no rules the box still gets one row, a grey hint, so the box keeps a body row. make_box
    // keeps this row out of the selection through any_rule.
    if (rows.empty()) {
        Styled none_yet("none yet \u2014 P / T on a row sets one", Style::grey());
        BoxRow row;
        row.cells = none_yet.cells();
        row.whole = none_yet;
        row.pieces.push_back(piece(none_yet, Give::keep_start, {{1, 1}}));
        rows.push_back(std::move(row));
    }
    return rows;
}

struct Box {
    Styled top;
    StyledRows rows;
    Styled bottom;
};

// The box of `rules` (as type_rule_entries gives them) with an inner width of
// at most `columns` - 4 cells (38 at least while the window allows it, wider
// when a rule needs it). The rule at `selected` (none when it is no rule's
// position) is drawn in inverse video.
Box make_box(const py::object &rules, Py_ssize_t columns, Py_ssize_t selected = -1) {
    // The inner width is 38, or the widest row + 2 when that is more. For example, a widest row of
    // 50 cells gives 52.
    std::vector<BoxRow> rows = box_rows(rules);
    Py_ssize_t width = 38;
    for (const auto &row : rows)
        if (row.cells + 2 > width) width = row.cells + 2;
    // Only a frame clamps the width to columns - 4, with a floor of 14. The floor keeps the top
    // edge whole, since "┌─ Type rules " is 14 cells and is followed by width - 13 dashes. For
    // example, width 52 becomes 36 in a 40-column window and 14 in a 12-column one.
    if (columns != kUnlimited) width = std::max<Py_ssize_t>(14, std::min(width, columns - 4));

    const Style grey = Style::grey();
    Box box;
    // Top, bottom and each row each come to width + 2 cells after the two-blank indent. The top is
    // 14 + (width - 13) + 1 cells, and the bottom is 1 + width + 1 cells.
    Styled top("\u250c\u2500 Type rules ");
    top.add(Styled::ours(pieces::repeat("\u2500", width - 13))).add("\u2510");
    box.top = Styled("  ").add(top.in_style(grey));
    const Styled left("\u2502 ", grey);
    const Styled right("\u2502", grey);
    const bool any_rule = python::len(rules) > 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        BoxRow &row = rows[i];
        Py_ssize_t cells = row.cells;
        Styled line = row.whole;
        // A row gets width - 1 cells because the blank after the left "│" takes the remaining one.
        // Only an overlong row is refitted from its pieces, and its cells are measured again after
        // the cut.
        if (cells > width - 1) {
            line = fit_line(row.pieces, width - 1);
            cells = line.cells();
        }
        // The pad fills the line out to width - 1 cells. For example, width 38 and a 22-cell line
        // give 15 blanks.
        const Styled pad = Styled::blanks(width - cells - 1);
        Styled drawn("  ");
        // On the selected row the left side is drawn with the bare "│" (right), and its blank
        // moves inside the inverse span. The highlight then covers the whole inner width while the
        // row keeps width + 2 cells.
        if (any_rule && static_cast<Py_ssize_t>(i) == selected) {
            Styled inside(" ");
            inside.add(line).add(pad);
            drawn.add(right).add(inside.in_style(Style::inverse())).add(right);
        } else {
            drawn.add(left).add(line).add(pad).add(right);
        }
        box.rows.push_back(std::move(drawn));
    }
    Styled bottom("\u2514");
    bottom.add(Styled::ours(pieces::repeat("\u2500", width))).add("\u2518");
    box.bottom = Styled("  ").add(bottom.in_style(grey));
    return box;
}

}  // namespace

// Namespace form: at kUnlimited the width follows the rules alone and no rule is selected. A fixed
// closing hint follows the bottom edge.
py::object render_type_rules_overlay(py::object entries) {
    Box box = make_box(type_rule_entries(entries), kUnlimited);
    py::list lines;
    lines.append(box.top.render());
    for (const Styled &row : box.rows) lines.append(row.render());
    lines.append(box.bottom.render());
    lines.append(Styled("  ").add("y or Esc to close", Style::colour(python::ns("COLOR_ACCENT"))).render());
    return std::move(lines);
}

// Framed form of the box, scrolled inside max_rows rows. window_start is read and written back, so
// the caller keeps the scroll position from frame to frame. `page`, when given, receives how many
// rows a page key should move.
StyledRows type_rules_box(const py::object &rules, Py_ssize_t columns, Py_ssize_t max_rows,
                          Py_ssize_t &window_start, Py_ssize_t *page, Py_ssize_t selected) {
    Box box = make_box(rules, columns, selected);
    StyledRows head{box.top}, foot{box.bottom};
    // The keys of the box, the closing ones kept longest.
    const Style accent = Style::colour(python::ns("COLOR_ACCENT"));
    std::vector<Piece> hint;
    hint.push_back(piece(Styled("  ")));
    // The choose and take-off hints apply only when there are rules; an empty box offers the
    // closing hint alone.
    if (python::len(rules) > 0) {
        hint.push_back(piece(Styled("\u2191\u2193/jk choose \u00b7 ", accent), Give::drop, {{1, 0}}));
        hint.push_back(piece(Styled("x takes it off \u00b7 ", accent), Give::drop, {{2, 0}}));
    }
    hint.push_back(piece(Styled("y or Esc to close", accent), Give::keep_start, {{3, 0}}));
    foot.push_back(fit_line(hint, columns));
    FittedBody box_body(box.rows);
    py::object focus = py::none();
    // The focus is the half-open row range of the selected rule in the box body, which
    // compose_lines keeps in view. There is no focus without rules or with a negative selection.
    if (python::len(rules) > 0 && selected >= 0) focus = py::make_tuple(selected, selected + 1);
    const Py_ssize_t chrome = static_cast<Py_ssize_t>(head.size() + foot.size());
    Composed composed = compose_lines(head, box_body, foot, window_start, focus, {columns, max_rows});
    window_start = composed.window_start;
    // With one head row and two foot rows as chrome, a max_rows of 20 gives a page of 15. The
    // floor of 1 keeps paging moving in a tiny window.
    if (page) *page = std::max<Py_ssize_t>(1, max_rows - chrome - 2);
    return std::move(composed.lines);
}

OverlayParts overrides_overlay_parts(const py::object &scope, const py::object &ov_selected_index,
                                     const py::object &module_settings_overrides,
                                     const py::object &existing_module_settings,
                                     const py::object &describe_name, Py_ssize_t columns) {
    py::object kind = item(scope, "kind");
    py::object scope_key = item(scope, "scope_key");
    Styled key_text = Styled::outside(pieces::text_of(scope_key));
    // Only the kind "id" names a single module; any other kind is titled "every <key>".
    const char *title_head =
        pieces::equals(kind, text("id")) ? "Overrides \u2014 " : "Overrides \u2014 every ";
    py::object scoped = get_scope_values(scope_key, module_settings_overrides, existing_module_settings);
    const Style accent = Style::colour(python::ns("COLOR_ACCENT"));

    OverlayParts parts;
    parts.rows = true;
    parts.head.add(tab_bar_line("targets", columns));
    // The second argument of a chrome line is its shed rank. fit_overlay counts only lines of rank
    // 0 or less as rows that stay once the chrome is shed, so blanks like these may go in a short
    // window.
    parts.head.add(Styled(), 5);
    {
        // The scope's id keeps its end, as the Targets rows do.
        Styled title(title_head);
        title.add(key_text);
        Styled whole("  ");
        whole.add(title.in_style(accent));
        std::vector<Piece> line;
        line.push_back(piece(Styled("  ")));
        line.push_back(piece(Styled(title_head, accent)));
        line.push_back(piece(key_text.in_style(accent), Give::keep_end, {{1, 1}}));
        parts.head.add(fit_line(line, columns, nullptr, &whole));
    }
    parts.head.add(rule_line(columns));
    parts.head.add(Styled(), 4);

    py::object names = python::ns("CUSTOMIZABLE_SETTING_NAMES");
    // With no customizable names, this note is the whole body and the loop below adds no line.
    if (!python::truth(names)) {
        Styled note("No per-target settings are customizable in this build.", Style::grey());
        parts.add_body(Styled("  ").add(cut_to(note, columns - 2)));
    }

    const Styled cursor_on("> ", near_white());
    const Styled cursor_off("  ");
    const Style grey = Style::grey();
    // A frame marks a value that is not its setting's default, in a column
    // of its own before the names.
    const bool frame = columns != kUnlimited;
    std::optional<Styled> detail, default_text;
    // `i` counts positions in CUSTOMIZABLE_SETTING_NAMES and is compared with ov_selected_index as
    // a Python int. A selection that matches no position selects no line and leaves parts.focus
    // unset.
    long long i = 0;
    for (py::handle name_handle : names) {
        py::object name = py::reinterpret_borrow<py::object>(name_handle);
        // PySequence_Contains returns -1 on error, which is rethrown. A setting counts as
        // overridden whenever the scope holds its name, even when the scope's value equals the run
        // setting's.
        int has = PySequence_Contains(scoped.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        bool overridden = has == 1;
        py::object value = overridden ? python::item(scoped, name) : get_global_setting_value(name);
        bool selected = pieces::equals(py::int_(i), ov_selected_index);
        if (selected) parts.focus = static_cast<Py_ssize_t>(parts.body.size());
        Styled shown = Styled::outside(pieces::text_of(format_run_setting_value(name, value)));
        Styled name_text = Styled::ours(name);
        Styled where("  ");
        where.add(overridden ? "(overridden here)" : "(from run settings)", grey);
        std::vector<Piece> line;
        line.push_back(piece(selected ? cursor_on : cursor_off));
        if (frame) {
            const bool changed = differs_from_default(name, value);
            // The mark column is two cells whether or not it holds "✎ ", so the names line up
            // under one another.
            line.push_back(piece(changed ? Styled(kEditedMark).add(" ") : Styled("  ")));
            // Only the selected line gets its default explained under the rows.
            if (changed && selected) default_text = default_note(name);
        }
        line.push_back(piece(name_text, Give::keep_start, {{3, 12}, {5, 1}}));
        line.push_back(piece(Styled(" = ")));
        line.push_back(piece(shown, Give::keep_start, {{2, 8}, {4, 0}}));
        Piece where_piece = piece(where, Give::keep_start, {{1, 0}});
        where_piece.look = grey;
        line.push_back(std::move(where_piece));
        bool cut = false;
        parts.add_body(fit_line(line, columns, &cut));
        // When fitting cut the selected line, its whole text goes into the foot through
        // add_detail, so the full value can still be read.
        if (selected && cut) detail = name_text.add(" = ").add(shown).add(where.in_style(Style()));
        ++i;
    }

    // The foot opens with a blank of shed rank 3, then the detail and the default note for the
    // selected line when it has them.
    parts.foot.add(Styled(), 3);
    if (detail) add_detail(parts.foot, *detail, columns);
    if (default_text) add_detail(parts.foot, *default_text, columns);
    // A description being shown takes the place of the key hints. Otherwise a frame fits the hints
    // by their order, and the namespace form prints them all in one grey line.
    if (python::truth(describe_name)) {
        add_wrapped(parts.foot, description_line(describe_name), columns, 0);
    } else if (frame) {
        // The keys, the closing one kept longest: a hint is cut, never wrapped.
        parts.foot.add(hints_line({{"Enter edit", 0},
                                   {" \u00b7 Del/Bksp back to the run setting", 3},
                                   {" \u00b7 h describe", 2},
                                   {" \u00b7 \u2191\u2193/jk move", 1},
                                   {" \u00b7 Esc / x close", 0}},
                                  columns));
    } else {
        // The namespace form has no Del/Bksp hint, and its line is never cut, since there is no
        // width to cut it to.
        parts.foot.add(
            Styled("Enter edit \u00b7 h describe \u00b7 \u2191\u2193/jk move \u00b7 Esc / x close", grey));
    }
    return parts;
}

// At kUnlimited no "✎" column is drawn, no line is cut and so no detail line appears.
py::object render_overrides_overlay(py::object scope, py::object ov_selected_index,
                                    py::object module_settings_overrides, py::object existing_module_settings,
                                    py::object describe_name) {
    OverlayParts parts = overrides_overlay_parts(scope, ov_selected_index, module_settings_overrides,
                                                 existing_module_settings, describe_name, kUnlimited);
    return all_lines(parts);
}

// `n` is the number of modules with parameters but no mode, while `unset` holds only those that
// may be listed and can be shorter than n. With n of 1 or more the overlay warns and offers two
// options; with none it offers three.
OverlayParts save_overlay_parts(Py_ssize_t n, const std::vector<std::pair<py::object, py::object>> &unset,
                                const py::object &save_selected_index, const py::object &config_target_path,
                                const SaveLayout &layout) {
    std::string count = std::to_string(n);
    const Style grey = Style::grey();

    OverlayParts parts;
    parts.head.add(Styled(), 5);
    parts.head.add(title_line("Save configuration"));
    parts.head.add(Styled(), 4);
    // Spacing lines carry a flag, so that fit_overlay drops them when the whole body would not fit
    // the window.
    auto spacing = [&] { parts.add_body(Styled(), -1, true); };

    // Each option: a label and, for the three-option form, a detail (which
    // may be empty); a plain label has no detail at all.
    struct Option {
        Styled label;
        bool is_pair;
        Styled detail;
    };
    std::vector<Option> options;
    if (n >= 1) {
        std::string warning =
            "  \u26a0  " + count + (n == 1 ? " module has" : " modules have") + " parameters but no mode";
        parts.add_body(Styled(warning.c_str(), Style::colour(python::ns("COLOR_ATTENTION"))));
        spacing();
        // The list stops at the smallest of n, layout.listed and the pairs given. For example, n 7
        // with 5 pairs listed adds "(+2 more)".
        const Py_ssize_t listed = std::min({n, layout.listed, static_cast<Py_ssize_t>(unset.size())});
        for (Py_ssize_t k = 0; k < listed; ++k) {
            const auto &[id, type_name] = unset[static_cast<size_t>(k)];
            Styled module = Styled::outside(id);
            module.add("   [").add(Styled::outside(type_name)).add("]");
            parts.add_body(Styled("      ").add(module.in_style(grey)));
        }
        if (n > listed)
            parts.add_body(
                Styled("      ").add(("(+" + std::to_string(n - listed) + " more)").c_str(), grey));
        spacing();
        parts.add_body(
            Styled("  These parameters get no dendrites and are not tracked. Usually a mistake.", grey));
        spacing();
        // In the two-option form, index 0 keeps editing and index 1 starts anyway.
        options.push_back({Styled("Keep editing"), false, Styled()});
        options.push_back({Styled(("Start anyway \u2014 I know these " + count + " have no mode").c_str()),
                           false, Styled()});
    } else {
        parts.add_body(Styled("  Start training with this configuration:", grey));
        spacing();
        Styled path = Styled::outside(pieces::text_of(config_target_path));
        // Without a config file the save asks for a name first; the path is
        // the one its prompt suggests.
        Styled target = layout.asks_file_name
                            ? Styled("asks for a file name to write it to (suggests ").add(path).add(")")
                            : Styled("write it to ").add(path);
        target.add(", skip this screen next time");
        // In the three-option form, index 0 is just this run, index 1 is save as default and index
        // 2 is keep editing.
        options.push_back({Styled("just this run"), true, Styled("don't touch my saved config")});
        options.push_back({Styled("and save it as default"), true, target});
        options.push_back({Styled("Keep editing"), true, Styled()});
    }

    const Styled pointer_on("  \u25b8 ", near_white());
    const Styled pointer_off("    ");
    for (size_t k = 0; k < options.size(); ++k) {
        const Option &option = options[k];
        // The selection is compared as a Python int. focus_first marks the first option, which
        // lets fit_overlay show the body from its top when that fits.
        bool selected = pieces::equals(py::int_(k), save_selected_index);
        if (selected) {
            parts.focus = static_cast<Py_ssize_t>(parts.body.size());
            parts.focus_first = k == 0;
        }
        // A selected label is near-white. An unselected three-option label keeps the default
        // style, and an unselected two-option label is grey.
        Styled label = selected         ? option.label.in_style(near_white())
                       : option.is_pair ? option.label
                                        : option.label.in_style(grey);
        Styled line = selected ? pointer_on : pointer_off;
        line.add(label);
        if (option.is_pair && !option.detail.empty())
            line.add(Styled("  \u2014 ").add(option.detail).in_style(grey));
        // A wrapped option goes on under its label.
        parts.add_body(line, 4);
    }

    parts.foot.add(Styled(), 3);
    parts.foot.add(Styled(), 2);
    // Too narrow for all the keys, the moving ones go first.
    parts.foot.add(hints_line({{"  ", 0},
                               {"\u2191\u2193/jk move \u00b7 ", 1},
                               {"Enter choose", 0},
                               {" \u00b7 Esc / x back to editing", 0}},
                              layout.columns));
    return parts;
}

py::object render_save_overlay(py::object entries, py::object resolved, py::object save_selected_index,
                               py::object config_target_path) {
    // Only the first SaveLayout().listed entries are copied as (id, type_name) pairs. The full
    // count still goes in as n, so the "more" line counts the rest.
    py::list unset(unset_module_entries(entries, resolved));
    // The first ones the overlay lists, by their id and type name.
    const size_t most = static_cast<size_t>(SaveLayout().listed);
    std::vector<std::pair<py::object, py::object>> listed;
    for (py::handle entry : unset) {
        if (listed.size() == most) break;
        listed.emplace_back(item(entry, "id"), item(entry, "type_name"));
    }
    OverlayParts parts =
        save_overlay_parts(PyList_GET_SIZE(unset.ptr()), listed, save_selected_index, config_target_path);
    return all_lines(parts);
}

// Sections come from key_help_table in its order. A grey heading starts whenever the section text
// changes, compared as strings, and a blank line separates sections.
OverlayParts help_overlay_parts() {
    const Style ramulate = Style::colour(python::ns("COLOR_RAMULATE"));
    const Style track = Style::colour(python::ns("COLOR_TRACK"));
    const Style grey = Style::grey();

    OverlayParts parts;
    parts.head.add(Styled(), 5);
    parts.head.add(title_line("Keys"));
    parts.head.add(Styled(), 4);
    // Three blanks, the keys in a field of ten columns, what they do.
    constexpr Py_ssize_t kKeyField = 10;
    constexpr Py_ssize_t kWhatColumn = 3 + kKeyField;
    const char *section = nullptr;
    for (const KeyHelp &key : key_help_table()) {
        if (section == nullptr || std::string(section) != key.section) {
            if (section != nullptr) parts.add_body(Styled(), 0);
            section = key.section;
            parts.add_body(Styled((std::string("  ") + key.section).c_str(), grey), -1);
        }
        Styled keys(key.keys);
        // For example, keys "Enter" (5 cells) get 5 blanks, so the description starts at column
        // 13, where its wrapped rows hang. Keys of 10 cells or more get one blank, which pushes
        // the description past column 13.
        Py_ssize_t pad = std::max<Py_ssize_t>(1, kKeyField - keys.cells());
        Styled line("   ");
        line.add(keys).add_blanks(pad).add(key.what);
        parts.add_body(line, kWhatColumn);
    }
    parts.add_body(Styled(), 0);
    parts.add_body(Styled("  Modes", grey), -1);
    parts.add_body(Styled("   ").add("ramulate", ramulate).add(" = dendrites are added here during training"),
                   14);
    parts.add_body(
        Styled("   ").add("track", track).add("     = no dendrites, the parameters are just counted"), 14);
    parts.add_body(Styled("   ")
                       .add("\u21b3 inherited", grey)
                       .add(" = a mode set on an ancestor applies to the whole subtree"),
                   16);
    parts.add_body(Styled("   ").add("(see the h legend on the Targets panel for how modes resolve)", grey),
                   4);
    parts.foot.add(Styled(), 3);
    parts.foot.add(Styled("  ? or Esc to close", Style::colour(python::ns("COLOR_ACCENT"))));
    return parts;
}

py::object render_help_overlay() { return all_lines(help_overlay_parts()); }

// The frame legend draws patterned blocks and adds the "✎" marker row and the right-column
// section. The namespace legend uses "██" for every mode.
OverlayParts legend_overlay_parts(Legend legend) {
    const Style ramulate = Style::colour(python::ns("COLOR_RAMULATE"));
    const Style track = Style::colour(python::ns("COLOR_TRACK"));
    const Style grey = Style::grey();
    // Each block is one text in every line that shows it.
    const bool frame = legend == Legend::frame;
    const Blocks blocks = frame ? Blocks::patterned : Blocks::alike;
    const Styled rmul = mode_block(py::str("ramulated"), blocks);
    const Styled trk = mode_block(py::str("tracked"), blocks);
    const Styled att = attention_block(blocks);

    OverlayParts parts;
    parts.head.add(Styled(), 5);
    parts.head.add(title_line("Targets legend"));
    parts.head.add(Styled(), 4);
    // The texts of the marker and mode lines go on under their text.
    auto plain = [&](const char *t, Py_ssize_t hang) { parts.add_body(Styled(t), hang); };
    parts.add_body(Styled("  Mode blocks", grey));
    parts.add_body(Styled("   ")
                       .add(rmul)
                       .add("        ")
                       .add("ramulate", ramulate)
                       .add(" \u2014 dendrites are added here during training"),
                   14);
    parts.add_body(Styled("   ")
                       .add(trk)
                       .add("        ")
                       .add("track", track)
                       .add(" \u2014 no dendrites, the parameters are just counted"),
                   14);
    plain("", 0);
    parts.add_body(Styled("  Marker prefixes", grey));
    // A hang of 12 is the "   * " prefix (5 cells), the block (2) and 5 blanks, so wrapped text
    // goes on under the description.
    parts.add_body(Styled("   * ").add(rmul).add("     mode set directly on this module (by id)"), 12);
    parts.add_body(Styled("     ").add(rmul).add("     set by type name \u2014 every module of this class"),
                   12);
    parts.add_body(
        Styled("   \u21b3 ").add(rmul).add("     inherited from an ancestor; applies to the whole subtree"),
        12);
    parts.add_body(Styled("   ! ").add(att).add("     has parameters but no mode \u2014 needs attention"),
                   12);
    if (frame)
        parts.add_body(Styled("   * ")
                           .add(rmul)
                           .add(kEditedMark)
                           .add("    has Overrides, by its id or for its type (the line under the rows "
                                "says which)"),
                       12);
    // A hang of 13 is the width of the "   ↯         " prefix, so wrapped text lines up with the
    // descriptions above.
    plain("   \u21af         will be restructured for NRV before training;", 13);
    plain("             target the modules inside it by type (P/T), not by id", 13);
    plain("   (none)    structural container with no parameters of its own", 13);
    if (frame) {
        plain("", 0);
        parts.add_body(Styled("  Columns at the right", grey));
        plain("   mode=     the module's mode, or \"needs a mode\"", 13);
        plain("   params=   the parameters of the module itself", 13);
        plain("   total=    on a folded row (\u25b8): the parameters of it and every module below it", 13);
    }
    plain("", 0);
    parts.add_body(Styled("  Which mode wins  (highest priority first)", grey));
    // A hang of 6 puts wrapped rows under the text after "   1. ".
    plain("   1. inherited \u2014 a mode on an ancestor applies to its whole", 6);
    plain("      subtree; a mode set directly on a descendant is ignored", 6);
    plain("      while the ancestor's mode is in effect", 6);
    plain("   2. by id \u2014 a mode set on this exact module", 6);
    plain("   3. by type \u2014 a mode set on the module's class name", 6);
    plain("   So: inherited  >  by id  >  by type.", 6);
    parts.foot.add(Styled(), 3);
    parts.foot.add(Styled("  h or Esc to close", Style::colour(python::ns("COLOR_ACCENT"))));
    return parts;
}

py::object render_legend_overlay() { return all_lines(legend_overlay_parts(Legend::namespace_function)); }

OverlayParts quit_overlay_parts() {
    const Style grey = Style::grey();
    OverlayParts parts;
    // The three head blanks get shed ranks 5, 4 and 3 in turn, each its own, before the title.
    for (int k = 0; k < 3; ++k) parts.head.add(Styled(), 5 - k);
    parts.head.add(title_line("Quit without configuring?"));
    parts.add_body(Styled(), 0);
    parts.add_body(Styled("  Training will not start. Re-run to configure again, or set", grey));
    parts.add_body(Styled("  configuration_confirmed=True to skip this screen.", grey));
    parts.add_body(Styled(), 0);
    parts.foot.add(Styled("  ")
                       .add("[y] quit", Style::colour(python::ns("COLOR_ATTENTION")))
                       .add("     ")
                       .add("[n] keep configuring", grey));
    return parts;
}

py::object render_quit_overlay() { return all_lines(quit_overlay_parts()); }

namespace {

// An overlay laid out for a window: its title wrapped, its closing hint cut
// (a hint that went on in a row of its own would read as another line of
// the body), and its body as rows of the width, without its spacing when
// the window is too short for all of it.
struct FittedOverlay {
    Chrome head, foot;
    StyledRows rows;
    // The rows of the focus, from the rows above it when it is the first
    // choice and they fit with it; -1 without a focus.
    Py_ssize_t focus_start = -1, focus_end = -1;
};

// Lays the parts out for the window in steps: the head is rewrapped and the foot cut, the body is
// turned into rows, and its spacing lines are dropped when the body cannot fit. Then the chrome is
// shed, and the focus may be widened to the top.
FittedOverlay fit_overlay(const OverlayParts &parts, const FrameSize &size) {
    const Py_ssize_t columns = size.columns;
    FittedOverlay out;
    // A line that was wrapped already keeps what its wrapping said of it, so
    // that its first row ends in "…" when the rest of it is shed.
    for (size_t i = 0; i < parts.head.shed.size(); ++i) {
        const Styled &line = parts.head.lines[i];
        const size_t first = out.head.shed.size();
        // Each head line is rewrapped with its own shed rank and its leading blanks as hang.
        add_wrapped(out.head, line, columns, line.leading_blanks(), parts.head.shed[i], parts.head.shed[i]);
        // wrapped_to is copied only when rewrapping gave exactly one row, and continues goes to
        // the line's first row.
        if (out.head.shed.size() == first + 1) out.head.wrapped_to[first] = parts.head.wrapped_to[i];
        out.head.continues[first] = parts.head.continues[i];
    }
    out.foot = parts.foot;
    for (Styled &line : out.foot.lines) line = cut_to(line, columns);

    // Each body line as its rows.
    std::vector<StyledRows> lines;
    Py_ssize_t total = 0;
    for (size_t i = 0; i < parts.body.size(); ++i) {
        const Styled &line = parts.body[i];
        // With parts.rows each body line stays one row, so body lines and rows correspond one to
        // one.
        if (parts.rows) {
            lines.push_back({cut_to(line, columns)});
        } else {
            // A missing hang or a negative one hangs wrapped rows at the line's own leading
            // blanks.
            Py_ssize_t hang = i < parts.hang.size() ? parts.hang[i] : -1;
            if (hang < 0) hang = line.leading_blanks();
            lines.push_back(wrap_styled(line, columns, hang));
        }
        total += static_cast<Py_ssize_t>(lines.back().size());
    }
    // The rows left when the chrome has shed all it may.
    auto kept_rows = [](const Chrome &chrome) {
        return static_cast<Py_ssize_t>(
            std::count_if(chrome.shed.begin(), chrome.shed.end(), [](int rank) { return rank <= 0; }));
    };
    // For example, 24 lines with one kept head row and one kept foot row give a room of 22, and a
    // 25-row body then loses its spacing lines.
    const Py_ssize_t room = size.lines - kept_rows(out.head) - kept_rows(out.foot);
    const bool spaced = total <= room;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool shown = spaced || i >= parts.spacing.size() || !parts.spacing[i];
        const Py_ssize_t start = static_cast<Py_ssize_t>(out.rows.size());
        if (shown)
            for (Styled &row : lines[i]) out.rows.push_back(std::move(row));
        // The focus range is taken after spacing is dropped, so it counts the rows actually kept.
        if (static_cast<Py_ssize_t>(i) == parts.focus) {
            out.focus_start = start;
            out.focus_end = static_cast<Py_ssize_t>(out.rows.size());
        }
    }
    // A body that fits once the chrome is shed is shown whole: an overlay
    // is read from its top.
    const Py_ssize_t body_rows = static_cast<Py_ssize_t>(out.rows.size());
    shed_chrome(out.head, out.foot, size.lines, body_rows, body_rows <= room ? body_rows : kFewBodyRows);
    // With the mark of what lies below, the rows from the body's first to
    // the end of the first choice fit.
    const Py_ssize_t free_rows =
        size.lines - static_cast<Py_ssize_t>(out.head.lines.size() + out.foot.lines.size()) - 1;
    // For example, 24 lines with 3 head and 2 foot rows leave 18 free rows. A first choice that
    // ends by body row 18 makes the focus start at 0, so the view opens at the top.
    if (parts.focus_first && out.focus_end <= free_rows) out.focus_start = 0;
    return out;
}

}  // namespace

// Fits the parts, then composes head, body and foot with the focus kept in view. window_start
// carries the scroll position in and out, and `page`, when given, is the window's lines less the
// chrome and 2, at least 1.
StyledRows overlay_frame(OverlayParts &parts, Py_ssize_t &window_start, const FrameSize &size,
                         Py_ssize_t *page) {
    FittedOverlay fitted = fit_overlay(parts, size);
    const Py_ssize_t chrome = static_cast<Py_ssize_t>(fitted.head.lines.size() + fitted.foot.lines.size());
    FittedBody body(std::move(fitted.rows));
    py::object focus = fitted.focus_start >= 0
                           ? py::object(py::make_tuple(fitted.focus_start, fitted.focus_end))
                           : py::object(py::none());
    Composed composed = compose_lines(fitted.head.lines, body, fitted.foot.lines, window_start, focus, size);
    window_start = composed.window_start;
    if (page) *page = std::max<Py_ssize_t>(1, size.lines - chrome - 2);
    return std::move(composed.lines);
}

// True when head, body and foot together take no more than the window's lines after fitting. That
// may mean spacing was dropped and chrome shed, but no scrolling is needed.
bool overlay_fits(const OverlayParts &parts, const FrameSize &size) {
    FittedOverlay fitted = fit_overlay(parts, size);
    return static_cast<Py_ssize_t>(fitted.head.lines.size() + fitted.rows.size() +
                                   fitted.foot.lines.size()) <= size.lines;
}

}  // namespace rai::cfg
