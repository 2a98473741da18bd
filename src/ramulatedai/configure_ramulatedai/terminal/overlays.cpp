#include "overlays.h"

#include <string>
#include <vector>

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
#include "shown_text.h"
#include "style.h"

namespace rai::cfg {

// -- static overlay frame --
py::object render_static_overlay(py::object lines) {
    PyObject *text = PyUnicode_Join(py::str("\n").ptr(), lines.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}
// -- end static overlay frame --

// Overlay renderers.

namespace {

using host::item;
using pieces::join;

const char *const NEAR_WHITE = "E8EEEC";

py::str text(const char *s) { return py::str(s); }

}  // namespace

namespace {

py::list all_lines(const OverlayParts &parts) {
    py::list lines;
    for (py::handle line : parts.head.lines) lines.append(line);
    for (py::handle line : parts.body) lines.append(line);
    for (py::handle line : parts.foot.lines) lines.append(line);
    return lines;
}

// The rows of the type-rules box: each (cells of its visible text, its
// pieces), the rows fitted to `inner` cells later.
struct BoxRow {
    Py_ssize_t cells;
    std::vector<Piece> pieces;
    py::str whole;
};

std::vector<BoxRow> box_rows(const py::object &rules) {
    py::str arrow_space(" \u2192 ");
    py::str arrow("\u2192 ");
    py::str open_count("  (");
    py::str close_count(")");
    // A row is measured after the box's left side, which a spacing mark at
    // the start of a type name would widen.
    py::str left_plain("\u2502 ");
    std::vector<BoxRow> rows;
    for (py::handle rule : rules) {
        py::object type_name = shown_text(rule[py::int_(0)]);
        py::object mode = rule[py::int_(1)];
        py::str count = pieces::text_of(rule[py::int_(2)]);
        py::object verb = mode_verb(mode);
        py::object colour = get_color_hex_for_mode(mode);
        py::str plain = join({type_name, arrow_space, verb, open_count, count, close_count});
        py::str verb_text = join({arrow, verb});
        py::str count_text = join({open_count, count, close_count});
        py::str verb_span = py::reinterpret_borrow<py::str>(color_text(verb_text, colour));
        py::str count_span = dimmed(count_text);
        BoxRow row;
        row.cells = text_cells({left_plain, plain}) - text_cells(left_plain);
        row.whole = join({type_name, text(" "), verb_span, count_span});
        row.pieces.push_back(plain_piece(type_name, Give::keep_start, {{2, 4}, {3, 1}}));
        row.pieces.push_back(plain_piece(text(" ")));
        row.pieces.push_back(
            styled_piece(verb_text, verb_span, Look::colour, colour, Give::keep_start, {{4, 0}}));
        row.pieces.push_back(
            styled_piece(count_text, count_span, Look::dim, py::none(), Give::drop, {{1, 0}}));
        rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        py::str none_yet("none yet \u2014 P / T on a row sets one");
        BoxRow row;
        row.cells = text_cells(none_yet);
        row.whole = dimmed(none_yet);
        row.pieces.push_back(dim_piece(none_yet, Give::keep_start, {{1, 1}}));
        rows.push_back(std::move(row));
    }
    return rows;
}

struct Box {
    py::str top;
    py::list rows;
    py::str bottom;
};

// The box of `rules` (as type_rule_entries gives them) with an inner width of
// at most `columns` - 4 cells (38 at least while the window allows it, wider
// when a rule needs it). The rule at `selected` (none when it is no rule's
// position) is drawn in inverse video.
Box make_box(const py::object &rules, Py_ssize_t columns, Py_ssize_t selected = -1) {
    std::vector<BoxRow> rows = box_rows(rules);
    Py_ssize_t width = 38;
    for (const auto &row : rows)
        if (row.cells + 2 > width) width = row.cells + 2;
    if (columns != kUnlimited) width = std::max<Py_ssize_t>(14, std::min(width, columns - 4));

    py::str indent("  ");
    Box box;
    box.top = join({indent, dimmed(join({text("\u250c\u2500 Type rules "),
                                         pieces::repeat("\u2500", width - 13), text("\u2510")}))});
    py::str left = dimmed(text("\u2502 "));
    py::str right = dimmed(text("\u2502"));
    const bool any_rule = host::len(rules) > 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        BoxRow &row = rows[i];
        Py_ssize_t cells = row.cells;
        py::str html = row.whole;
        if (cells > width - 1) {
            bool cut = false;
            html = fit_line(row.pieces, width - 1, &cut);
            cells = visible_cells(html);
        }
        py::str pad = pieces::spaces(width - cells - 1);
        if (any_rule && static_cast<Py_ssize_t>(i) == selected) {
            py::str inside = join({text(" "), py::reinterpret_borrow<py::str>(plain_text(html)), pad});
            box.rows.append(join({indent, right, make_inverted_text(inside), right}));
        } else {
            box.rows.append(join({indent, left, html, pad, right}));
        }
    }
    box.bottom =
        join({indent, dimmed(join({text("\u2514"), pieces::repeat("\u2500", width), text("\u2518")}))});
    return box;
}

}  // namespace

py::object render_type_rules_overlay(py::object entries) {
    Box box = make_box(type_rule_entries(entries), kUnlimited);
    py::list lines;
    lines.append(box.top);
    for (py::handle row : box.rows) lines.append(row);
    lines.append(box.bottom);
    lines.append(join({text("  "), color_text(text("y or Esc to close"), host::ns("COLOR_ACCENT"))}));
    return std::move(lines);
}

py::list type_rules_box(const py::object &rules, Py_ssize_t columns, Py_ssize_t max_rows,
                        Py_ssize_t &window_start, Py_ssize_t *page, Py_ssize_t selected) {
    Box box = make_box(rules, columns, selected);
    py::list head, foot;
    head.append(box.top);
    foot.append(box.bottom);
    // The keys of the box, the closing ones kept longest.
    py::object accent = host::ns("COLOR_ACCENT");
    std::vector<Piece> hint;
    hint.push_back(plain_piece(text("  ")));
    if (host::len(rules) > 0) {
        py::str choose("\u2191\u2193/jk choose \u00b7 "), take_off("x takes it off \u00b7 ");
        hint.push_back(
            styled_piece(choose, color_text(choose, accent), Look::colour, accent, Give::drop, {{1, 0}}));
        hint.push_back(
            styled_piece(take_off, color_text(take_off, accent), Look::colour, accent, Give::drop, {{2, 0}}));
    }
    py::str close("y or Esc to close");
    hint.push_back(
        styled_piece(close, color_text(close, accent), Look::colour, accent, Give::keep_start, {{3, 0}}));
    foot.append(fit_line(hint, columns));
    FittedBody box_body(box.rows);
    py::object focus = py::none();
    if (host::len(rules) > 0 && selected >= 0) focus = py::make_tuple(selected, selected + 1);
    const Py_ssize_t chrome = PyList_GET_SIZE(head.ptr()) + PyList_GET_SIZE(foot.ptr());
    Composed composed = compose_lines(head, box_body, foot, window_start, focus, {columns, max_rows});
    window_start = composed.window_start;
    if (page) *page = std::max<Py_ssize_t>(1, max_rows - chrome - 2);
    return composed.lines;
}

OverlayParts overrides_overlay_parts(const py::object &scope, const py::object &ov_selected_index,
                                     const py::object &module_settings_overrides,
                                     const py::object &existing_module_settings,
                                     const py::object &describe_name, Py_ssize_t columns) {
    py::object kind = item(scope, "kind");
    py::object scope_key = item(scope, "scope_key");
    py::object key_text = shown_text(pieces::text_of(scope_key));
    py::str title_head =
        pieces::equals(kind, text("id")) ? text("Overrides \u2014 ") : text("Overrides \u2014 every ");
    py::object scoped = get_scope_values(scope_key, module_settings_overrides, existing_module_settings);
    py::object accent = host::ns("COLOR_ACCENT");

    OverlayParts parts;
    parts.rows = true;
    parts.head.add(tab_bar_line("targets", columns));
    parts.head.add(text(""), 5);
    {
        // The scope's id keeps its end, as the Targets rows do.
        py::str title = join({title_head, key_text});
        py::str whole = join({text("  "), color_text(title, accent)});
        std::vector<Piece> line;
        line.push_back(plain_piece(text("  ")));
        line.push_back(styled_piece(title_head, color_text(title_head, accent), Look::colour, accent));
        line.push_back(styled_piece(key_text, color_text(key_text, accent), Look::colour, accent,
                                    Give::keep_end, {{1, 1}}));
        parts.head.add(fit_line(line, columns, nullptr, whole));
    }
    parts.head.add(rule_line(columns));
    parts.head.add(text(""), 4);

    py::object names = host::ns("CUSTOMIZABLE_SETTING_NAMES");
    if (!host::truth(names)) {
        py::str note("No per-target settings are customizable in this build.");
        parts.add_body(join({text("  "), dimmed(keep_start_cells(note, columns - 2))}));
    }

    py::str cursor_plain("> ");
    py::str cursor_on = color(cursor_plain, NEAR_WHITE);
    py::str cursor_off("  ");
    py::str here_text("  (overridden here)"), from_run_text("  (from run settings)");
    py::str here = dimmed(text("(overridden here)"));
    py::str from_run = dimmed(text("(from run settings)"));
    py::str equals_sign(" = ");
    py::str two_spaces("  ");
    py::object detail = py::none();
    long long i = 0;
    for (py::handle name_handle : names) {
        py::object name = py::reinterpret_borrow<py::object>(name_handle);
        int has = PySequence_Contains(scoped.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        bool overridden = has == 1;
        py::object value = overridden ? host::item(scoped, name) : get_global_setting_value(name);
        bool selected = pieces::equals(py::int_(i), ov_selected_index);
        if (selected) parts.focus = PyList_GET_SIZE(parts.body.ptr());
        py::object shown = shown_text(pieces::text_of(format_run_setting_value(name, value)));
        py::str name_text = pieces::text_of(name);
        std::vector<Piece> line;
        line.push_back(styled_piece(selected ? cursor_plain : cursor_off, selected ? cursor_on : cursor_off,
                                    Look::plain, py::none()));
        line.push_back(plain_piece(name_text, Give::keep_start, {{3, 12}, {5, 1}}));
        line.push_back(plain_piece(equals_sign));
        line.push_back(plain_piece(shown, Give::keep_start, {{2, 8}, {4, 0}}));
        line.push_back(styled_piece(overridden ? here_text : from_run_text,
                                    join({two_spaces, overridden ? here : from_run}), Look::dim, py::none(),
                                    Give::keep_start, {{1, 0}}));
        bool cut = false;
        parts.add_body(fit_line(line, columns, &cut));
        if (selected && cut)
            detail = join({name_text, equals_sign, shown, overridden ? here_text : from_run_text});
        ++i;
    }

    parts.foot.add(text(""), 3);
    if (!host::is_none(detail)) add_detail(parts.foot, detail, columns);
    py::str footer;
    if (host::truth(describe_name)) {
        footer = description_line(describe_name);
    } else {
        footer =
            dimmed(text("Enter edit \u00b7 h describe \u00b7 \u2191\u2193/jk move \u00b7 Esc / x close"));
    }
    add_wrapped(parts.foot, footer, columns, 0);
    return parts;
}

py::object render_overrides_overlay(py::object scope, py::object ov_selected_index,
                                    py::object module_settings_overrides, py::object existing_module_settings,
                                    py::object describe_name) {
    OverlayParts parts = overrides_overlay_parts(scope, ov_selected_index, module_settings_overrides,
                                                 existing_module_settings, describe_name, kUnlimited);
    return all_lines(parts);
}

OverlayParts save_overlay_parts(Py_ssize_t n, const std::vector<std::pair<py::object, py::object>> &listed,
                                const py::object &save_selected_index, const py::object &config_target_path) {
    std::string count = std::to_string(n);

    OverlayParts parts;
    parts.head.add(text(""), 5);
    parts.head.add(join({text("  "), color(text("Save configuration"), NEAR_WHITE)}));
    parts.head.add(text(""), 4);

    // Each option: a label and, for the three-option form, a detail (which
    // may be empty); a plain label has no detail at all.
    struct Option {
        py::str label;
        bool is_pair;
        py::str detail;
    };
    std::vector<Option> options;
    py::str six_spaces("      ");
    if (n >= 1) {
        std::string warning =
            "  \u26a0  " + count + (n == 1 ? " module has" : " modules have") + " parameters but no mode";
        parts.add_body(color_text(py::str(warning), host::ns("COLOR_ATTENTION")));
        parts.add_body(text(""));
        for (const auto &[id, type_name] : listed)
            parts.add_body(join({six_spaces, dimmed(join({shown_text(id), text("   ["), shown_text(type_name),
                                                          text("]")}))}));
        if (n > 5)
            parts.add_body(join({six_spaces, dimmed(py::str("(+" + std::to_string(n - 5) + " more)"))}));
        parts.add_body(text(""));
        parts.add_body(
            dim(text("  These parameters get no dendrites and are not tracked. Usually a mistake.")));
        parts.add_body(text(""));
        options.push_back({text("Keep editing"), false, text("")});
        options.push_back(
            {py::str("Start anyway \u2014 I know these " + count + " have no mode"), false, text("")});
    } else {
        parts.add_body(dim(text("  Start training with this configuration:")));
        parts.add_body(text(""));
        options.push_back({text("just this run"), true, text("don't touch my saved config")});
        options.push_back({text("and save it as default"), true,
                           join({text("write it to "), shown_text(pieces::text_of(config_target_path)),
                                 text(", skip this screen next time")})});
        options.push_back({text("Keep editing"), true, text("")});
    }

    py::str pointer_on = color(text("  \u25b8 "), NEAR_WHITE);
    py::str pointer_off("    ");
    for (size_t k = 0; k < options.size(); ++k) {
        const Option &option = options[k];
        bool selected = pieces::equals(py::int_(k), save_selected_index);
        if (selected) parts.focus = PyList_GET_SIZE(parts.body.ptr());
        py::str label = selected         ? color(option.label, NEAR_WHITE)
                        : option.is_pair ? option.label
                                         : dimmed(option.label);
        py::str line = join({selected ? pointer_on : pointer_off, label});
        if (option.is_pair && PyUnicode_GET_LENGTH(option.detail.ptr()) > 0)
            line = join({line, dimmed(join({text("  \u2014 "), option.detail}))});
        // A wrapped option goes on under its label.
        parts.add_body(line, 4);
    }

    parts.foot.add(text(""), 3);
    parts.foot.add(text(""), 2);
    parts.foot.add(dim(text("  \u2191\u2193/jk move \u00b7 Enter choose \u00b7 Esc / x back to editing")));
    return parts;
}

py::object render_save_overlay(py::object entries, py::object resolved, py::object save_selected_index,
                               py::object config_target_path) {
    py::list unset(unset_module_entries(entries, resolved));
    // The first five by their id and type name.
    std::vector<std::pair<py::object, py::object>> listed;
    for (py::handle entry : unset) {
        if (listed.size() == 5) break;
        listed.emplace_back(item(entry, "id"), item(entry, "type_name"));
    }
    OverlayParts parts =
        save_overlay_parts(PyList_GET_SIZE(unset.ptr()), listed, save_selected_index, config_target_path);
    return all_lines(parts);
}

OverlayParts help_overlay_parts() {
    py::object ramulate_color = host::ns("COLOR_RAMULATE");
    py::object track_color = host::ns("COLOR_TRACK");
    auto p = [&](const char *t) { return color_text(text(t), ramulate_color); };
    auto tr = [&](const char *t) { return color_text(text(t), track_color); };

    OverlayParts parts;
    parts.head.add(text(""), 5);
    parts.head.add(join({text("  "), color(text("Keys"), NEAR_WHITE)}));
    parts.head.add(text(""), 4);
    // Three blanks, the keys in a field of ten columns, what they do.
    constexpr Py_ssize_t kKeyField = 10;
    constexpr Py_ssize_t kWhatColumn = 3 + kKeyField;
    const char *section = nullptr;
    for (const KeyHelp &key : key_help_table()) {
        if (section == nullptr || std::string(section) != key.section) {
            if (section != nullptr) parts.add_body(text(""), 0);
            section = key.section;
            parts.add_body(dim(py::str(std::string("  ") + key.section)), -1);
        }
        py::str keys(key.keys);
        Py_ssize_t pad = std::max<Py_ssize_t>(1, kKeyField - text_cells(keys));
        parts.add_body(join({text("   "), keys, pieces::spaces(pad), py::str(key.what)}), kWhatColumn);
    }
    parts.add_body(text(""), 0);
    parts.add_body(dim(text("  Modes")), -1);
    parts.add_body(join({text("   "), p("ramulate"), text(" = dendrites are added here during training")}),
                   14);
    parts.add_body(
        join({text("   "), tr("track"), text("     = no dendrites, the parameters are just counted")}), 14);
    parts.add_body(join({text("   "), dim(text("\u21b3 inherited")),
                         text(" = a mode set on an ancestor applies to the whole subtree")}),
                   16);
    parts.add_body(
        join({text("   "), dim(text("(see the h legend on the Targets panel for how modes resolve)"))}), 4);
    parts.foot.add(text(""), 3);
    parts.foot.add(color_text(text("  ? or Esc to close"), host::ns("COLOR_ACCENT")));
    return parts;
}

py::object render_help_overlay() { return all_lines(help_overlay_parts()); }

OverlayParts legend_overlay_parts() {
    py::str blocks("\u2588\u2588");
    py::object rmul = color_text(blocks, host::ns("COLOR_RAMULATE"));
    py::object trk = color_text(blocks, host::ns("COLOR_TRACK"));
    py::object att = color_text(blocks, host::ns("COLOR_ATTENTION"));

    OverlayParts parts;
    parts.head.add(text(""), 5);
    parts.head.add(join({text("  "), color(text("Targets legend"), NEAR_WHITE)}));
    parts.head.add(text(""), 4);
    // The texts of the marker and mode lines go on under their text.
    auto plain = [&](const char *t, Py_ssize_t hang) { parts.add_body(text(t), hang); };
    parts.add_body(dim(text("  Mode blocks")));
    parts.add_body(
        join({text("   "), rmul, text("        "), color_text(text("ramulate"), host::ns("COLOR_RAMULATE")),
              text(" \u2014 dendrites are added here during training")}),
        14);
    parts.add_body(
        join({text("   "), trk, text("        "), color_text(text("track"), host::ns("COLOR_TRACK")),
              text(" \u2014 no dendrites, the parameters are just counted")}),
        14);
    plain("", 0);
    parts.add_body(dim(text("  Marker prefixes")));
    parts.add_body(join({text("   * "), rmul, text("     mode set directly on this module (by id)")}), 12);
    parts.add_body(
        join({text("     "), rmul, text("     set by type name \u2014 every module of this class")}), 12);
    parts.add_body(join({text("   \u21b3 "), rmul,
                         text("     inherited from an ancestor; applies to the whole subtree")}),
                   12);
    parts.add_body(join({text("   ! "), att, text("     has parameters but no mode \u2014 needs attention")}),
                   12);
    plain("   \u21af         will be restructured for NRV before training;", 13);
    plain("             target the modules inside it by type (P/T), not by id", 13);
    plain("   (none)    structural container with no parameters of its own", 13);
    plain("", 0);
    parts.add_body(dim(text("  Which mode wins  (highest priority first)")));
    plain("   1. inherited \u2014 a mode on an ancestor applies to its whole", 6);
    plain("      subtree; a mode set directly on a descendant is ignored", 6);
    plain("      while the ancestor's mode is in effect", 6);
    plain("   2. by id \u2014 a mode set on this exact module", 6);
    plain("   3. by type \u2014 a mode set on the module's class name", 6);
    plain("   So: inherited  >  by id  >  by type.", 6);
    parts.foot.add(text(""), 3);
    parts.foot.add(color_text(text("  h or Esc to close"), host::ns("COLOR_ACCENT")));
    return parts;
}

py::object render_legend_overlay() { return all_lines(legend_overlay_parts()); }

OverlayParts quit_overlay_parts() {
    OverlayParts parts;
    for (int k = 0; k < 3; ++k) parts.head.add(text(""), 5 - k);
    parts.head.add(join({text("  "), color(text("Quit without configuring?"), NEAR_WHITE)}));
    parts.add_body(text(""), 0);
    parts.add_body(dim(text("  Training will not start. Re-run to configure again, or set")));
    parts.add_body(dim(text("  configuration_confirmed=True to skip this screen.")));
    parts.add_body(text(""), 0);
    parts.foot.add(join({text("  "), color_text(text("[y] quit"), host::ns("COLOR_ATTENTION")), text("     "),
                         dim(text("[n] keep configuring"))}));
    return parts;
}

py::object render_quit_overlay() { return all_lines(quit_overlay_parts()); }

namespace {

Py_ssize_t leading_blanks(py::handle line) {
    py::object plain = plain_text(line);
    Py_ssize_t blanks = 0;
    const Py_ssize_t n = host::len(plain);
    while (blanks < n && PyUnicode_READ_CHAR(plain.ptr(), blanks) == ' ') ++blanks;
    return blanks;
}

}  // namespace

py::list overlay_frame(OverlayParts &parts, Py_ssize_t &window_start, const FrameSize &size,
                       Py_ssize_t *page) {
    const Py_ssize_t columns = size.columns;
    // The body as rows of the width; the focus as the rows of its line.
    py::list rows;
    Py_ssize_t focus_start = -1, focus_end = -1;
    const Py_ssize_t count = PyList_GET_SIZE(parts.body.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle line = PyList_GET_ITEM(parts.body.ptr(), i);
        const Py_ssize_t first = PyList_GET_SIZE(rows.ptr());
        if (parts.rows) {
            rows.append(cut_styled_line(line, columns));
        } else {
            Py_ssize_t hang =
                static_cast<size_t>(i) < parts.hang.size() ? parts.hang[static_cast<size_t>(i)] : -1;
            if (hang < 0) hang = leading_blanks(line);
            wrap_hanging(rows, line, columns, hang);
        }
        if (i == parts.focus) {
            focus_start = first;
            focus_end = PyList_GET_SIZE(rows.ptr());
        }
    }
    // The title and the closing hint are wrapped, not cut: they stay whole.
    // A line that was wrapped already keeps what its wrapping said of it,
    // so that its first row ends in "…" when the rest of it is shed.
    auto wrapped = [&](const Chrome &chrome) {
        Chrome out;
        for (size_t i = 0; i < chrome.shed.size(); ++i) {
            py::handle line = PyList_GET_ITEM(chrome.lines.ptr(), static_cast<Py_ssize_t>(i));
            const size_t first = out.shed.size();
            add_wrapped(out, line, columns, leading_blanks(line), chrome.shed[i], chrome.shed[i]);
            if (out.shed.size() == first + 1) out.wrapped_to[first] = chrome.wrapped_to[i];
            out.continues[first] = chrome.continues[i];
        }
        return out;
    };
    Chrome head = wrapped(parts.head), foot = wrapped(parts.foot);
    shed_chrome(head, foot, size.lines, PyList_GET_SIZE(rows.ptr()));
    FittedBody body(rows);
    py::object focus =
        focus_start >= 0 ? py::object(py::make_tuple(focus_start, focus_end)) : py::object(py::none());
    Composed composed = compose_lines(head.lines, body, foot.lines, window_start, focus, size);
    window_start = composed.window_start;
    if (page)
        *page = std::max<Py_ssize_t>(
            1, size.lines - PyList_GET_SIZE(head.lines.ptr()) - PyList_GET_SIZE(foot.lines.ptr()) - 2);
    return composed.lines;
}

}  // namespace rai::cfg
