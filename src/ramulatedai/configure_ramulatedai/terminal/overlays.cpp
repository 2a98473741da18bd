#include "overlays.h"

#include <string>
#include <vector>

#include "../settings/descriptions.h"
#include "../settings/enums.h"
#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../targets/modes.h"
#include "../targets/summaries.h"
#include "cells.h"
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

py::object render_type_rules_overlay(py::object entries) {
    return type_rules_box(type_rule_entries(entries));
}

py::object type_rules_box(py::handle rules) {
    py::str arrow_space(" \u2192 ");
    py::str arrow("\u2192 ");
    py::str open_count("  (");
    py::str close_count(")");

    // (cells of the visible text, coloured text). A row is measured after
    // the box's left side, which a spacing mark at the start of a type name
    // would widen.
    py::str left_plain("\u2502 ");
    std::vector<std::pair<Py_ssize_t, py::str>> rows;
    for (py::handle rule : rules) {
        py::object type_name = shown_text(rule[py::int_(0)]);
        py::object mode = rule[py::int_(1)];
        py::str count = pieces::text_of(rule[py::int_(2)]);
        py::object verb = mode_verb(mode);
        py::str plain = join({type_name, arrow_space, verb, open_count, count, close_count});
        py::str html =
            join({type_name, text(" "), color_text(join({arrow, verb}), get_color_hex_for_mode(mode)),
                  dimmed(join({open_count, count, close_count}))});
        rows.emplace_back(text_cells({left_plain, plain}) - text_cells(left_plain), html);
    }
    if (rows.empty()) {
        py::str none_yet("none yet \u2014 P / T on a row sets one");
        rows.emplace_back(text_cells(none_yet), dimmed(none_yet));
    }

    Py_ssize_t width = 38;
    for (const auto &row : rows)
        if (row.first + 2 > width) width = row.first + 2;

    py::str indent("  ");
    py::list lines;
    lines.append(join({indent, dimmed(join({text("\u250c\u2500 Type rules "),
                                            pieces::repeat("\u2500", width - 13), text("\u2510")}))}));
    py::str left = dimmed(left_plain);
    py::str right = dimmed(text("\u2502"));
    for (const auto &row : rows)
        lines.append(join({indent, left, row.second, pieces::spaces(width - row.first - 1), right}));
    lines.append(
        join({indent, dimmed(join({text("\u2514"), pieces::repeat("\u2500", width), text("\u2518")}))}));
    lines.append(join({indent, color_text(text("y or Esc to close"), host::ns("COLOR_ACCENT"))}));
    return std::move(lines);
}

py::object render_overrides_overlay(py::object scope, py::object ov_selected_index,
                                    py::object module_settings_overrides, py::object existing_module_settings,
                                    py::object describe_name) {
    py::object kind = item(scope, "kind");
    py::object scope_key = item(scope, "scope_key");
    py::object key_text = shown_text(pieces::text_of(scope_key));
    py::str title = pieces::equals(kind, text("id")) ? join({text("Overrides \u2014 "), key_text})
                                                     : join({text("Overrides \u2014 every "), key_text});
    py::object scoped = get_scope_values(scope_key, module_settings_overrides, existing_module_settings);

    py::list lines;
    lines.append(render_tab_bar(text("targets")));
    lines.append(text(""));
    lines.append(join({text("  "), color_text(title, host::ns("COLOR_ACCENT"))}));
    lines.append(host::ns("HR"));
    lines.append(text(""));

    py::object names = host::ns("CUSTOMIZABLE_SETTING_NAMES");
    if (!host::truth(names))
        lines.append(join({text("  "), dim(text("No per-target settings are customizable in this build."))}));

    py::str cursor_on = color(text("> "), NEAR_WHITE);
    py::str cursor_off("  ");
    py::str here = dimmed(text("(overridden here)"));
    py::str from_run = dimmed(text("(from run settings)"));
    py::str equals_sign(" = ");
    py::str two_spaces("  ");
    long long i = 0;
    for (py::handle name_handle : names) {
        py::object name = py::reinterpret_borrow<py::object>(name_handle);
        int has = PySequence_Contains(scoped.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        bool overridden = has == 1;
        py::object value = overridden ? host::item(scoped, name) : get_global_setting_value(name);
        bool selected = pieces::equals(py::int_(i), ov_selected_index);
        py::object shown = shown_text(pieces::text_of(format_run_setting_value(name, value)));
        lines.append(join({selected ? cursor_on : cursor_off, pieces::text_of(name), equals_sign, shown,
                           two_spaces, overridden ? here : from_run}));
        ++i;
    }

    lines.append(text(""));
    if (host::truth(describe_name)) {
        py::str description = pieces::text_of(get_setting_description(describe_name));
        lines.append(dimmed(join({pieces::text_of(describe_name), text(" \u2014 "), description})));
    } else {
        lines.append(
            dimmed(text("Enter edit \u00b7 h describe \u00b7 \u2191\u2193/jk move \u00b7 Esc / x close")));
    }
    return std::move(lines);
}

py::object render_save_overlay(py::object entries, py::object resolved, py::object save_selected_index,
                               py::object config_target_path) {
    return save_overlay_lines(unset_module_entries(entries, resolved), save_selected_index,
                              config_target_path);
}

py::object save_overlay_lines(const py::list &unset, py::handle save_selected_index,
                              py::handle config_target_path) {
    Py_ssize_t n = PyList_GET_SIZE(unset.ptr());
    std::string count = std::to_string(n);

    py::list lines;
    lines.append(text(""));
    lines.append(join({text("  "), color(text("Save configuration"), NEAR_WHITE)}));
    lines.append(text(""));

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
        lines.append(color_text(py::str(warning), host::ns("COLOR_ATTENTION")));
        lines.append(text(""));
        Py_ssize_t listed = n < 5 ? n : 5;
        for (Py_ssize_t k = 0; k < listed; ++k) {
            py::handle entry = PyList_GET_ITEM(unset.ptr(), k);
            lines.append(join({six_spaces, dimmed(join({shown_text(item(entry, "id")), text("   ["),
                                                        shown_text(item(entry, "type_name")), text("]")}))}));
        }
        if (n > 5) lines.append(join({six_spaces, dimmed(py::str("(+" + std::to_string(n - 5) + " more)"))}));
        lines.append(text(""));
        lines.append(
            dim(text("  These parameters get no dendrites and are not tracked. Usually a mistake.")));
        lines.append(text(""));
        options.push_back({text("Keep editing"), false, text("")});
        options.push_back(
            {py::str("Start anyway \u2014 I know these " + count + " have no mode"), false, text("")});
    } else {
        lines.append(dim(text("  Start training with this configuration:")));
        lines.append(text(""));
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
        py::str label = selected         ? color(option.label, NEAR_WHITE)
                        : option.is_pair ? option.label
                                         : dimmed(option.label);
        py::str line = join({selected ? pointer_on : pointer_off, label});
        if (option.is_pair && PyUnicode_GET_LENGTH(option.detail.ptr()) > 0)
            line = join({line, dimmed(join({text("  \u2014 "), option.detail}))});
        lines.append(line);
    }

    lines.append(text(""));
    lines.append(text(""));
    lines.append(dim(text("  \u2191\u2193/jk move \u00b7 Enter choose \u00b7 Esc / x back to editing")));
    return std::move(lines);
}

py::object render_help_overlay() {
    py::object ramulate_color = host::ns("COLOR_RAMULATE");
    py::object track_color = host::ns("COLOR_TRACK");
    auto p = [&](const char *t) { return color_text(text(t), ramulate_color); };
    auto tr = [&](const char *t) { return color_text(text(t), track_color); };

    py::list lines;
    auto plain = [&](const char *t) { lines.append(text(t)); };
    plain("");
    lines.append(join({text("  "), color(text("Keys"), NEAR_WHITE)}));
    plain("");
    lines.append(dim(text("  Targets screen")));
    plain("   p / t     ramulate / track this module");
    plain("   P / T     ramulate / track every module of this type");
    plain("   x         clear this module (falls back to its type rule)");
    plain("   \u2192 / \u2190     expand / collapse a module that will be restructured (\u21af)");
    plain("   y         show / hide the type-rules list");
    plain("   h         show the marker & colour legend");
    plain("   Enter     open Overrides for a ramulated module");
    plain("");
    lines.append(dim(text("  Run settings screen")));
    plain("   \u2192 / \u2190     expand / collapse a bucket");
    plain("   Enter     edit the highlighted setting");
    plain("   h         describe the highlighted setting");
    plain("");
    lines.append(dim(text("  Everywhere")));
    plain("   \u2191\u2193 / jk   move        Tab  switch panel");
    plain("   s         save & start training");
    plain("   q         quit without configuring");
    plain("");
    lines.append(dim(text("  Modes")));
    lines.append(join({text("   "), p("ramulate"), text(" = dendrites are added here during training")}));
    lines.append(
        join({text("   "), tr("track"), text("     = no dendrites, the parameters are just counted")}));
    lines.append(join({text("   "), dim(text("\u21b3 inherited")),
                       text(" = a mode set on an ancestor applies to the whole subtree")}));
    lines.append(
        join({text("   "), dim(text("(see the h legend on the Targets panel for how modes resolve)"))}));
    plain("");
    lines.append(color_text(text("  ? or Esc to close"), host::ns("COLOR_ACCENT")));
    return std::move(lines);
}

py::object render_legend_overlay() {
    py::str blocks("\u2588\u2588");
    py::object rmul = color_text(blocks, host::ns("COLOR_RAMULATE"));
    py::object trk = color_text(blocks, host::ns("COLOR_TRACK"));
    py::object att = color_text(blocks, host::ns("COLOR_ATTENTION"));

    py::list lines;
    auto plain = [&](const char *t) { lines.append(text(t)); };
    plain("");
    lines.append(join({text("  "), color(text("Targets legend"), NEAR_WHITE)}));
    plain("");
    lines.append(dim(text("  Mode blocks")));
    lines.append(
        join({text("   "), rmul, text("        "), color_text(text("ramulate"), host::ns("COLOR_RAMULATE")),
              text(" \u2014 dendrites are added here during training")}));
    lines.append(join({text("   "), trk, text("        "), color_text(text("track"), host::ns("COLOR_TRACK")),
                       text(" \u2014 no dendrites, the parameters are just counted")}));
    plain("");
    lines.append(dim(text("  Marker prefixes")));
    lines.append(join({text("   * "), rmul, text("     mode set directly on this module (by id)")}));
    lines.append(
        join({text("     "), rmul, text("     set by type name \u2014 every module of this class")}));
    lines.append(join(
        {text("   \u21b3 "), rmul, text("     inherited from an ancestor; applies to the whole subtree")}));
    lines.append(join({text("   ! "), att, text("     has parameters but no mode \u2014 needs attention")}));
    plain("   \u21af         will be restructured for NRV before training;");
    plain("             target the modules inside it by type (P/T), not by id");
    plain("   (none)    structural container with no parameters of its own");
    plain("");
    lines.append(dim(text("  Which mode wins  (highest priority first)")));
    plain("   1. inherited \u2014 a mode on an ancestor applies to its whole");
    plain("      subtree; a mode set directly on a descendant is ignored");
    plain("      while the ancestor's mode is in effect");
    plain("   2. by id \u2014 a mode set on this exact module");
    plain("   3. by type \u2014 a mode set on the module's class name");
    plain("   So: inherited  >  by id  >  by type.");
    plain("");
    lines.append(color_text(text("  h or Esc to close"), host::ns("COLOR_ACCENT")));
    return std::move(lines);
}

py::object render_quit_overlay() {
    py::list lines;
    for (int k = 0; k < 3; ++k) lines.append(text(""));
    lines.append(join({text("  "), color(text("Quit without configuring?"), NEAR_WHITE)}));
    lines.append(text(""));
    lines.append(dim(text("  Training will not start. Re-run to configure again, or set")));
    lines.append(dim(text("  configuration_confirmed=True to skip this screen.")));
    lines.append(text(""));
    lines.append(join({text("  "), color_text(text("[y] quit"), host::ns("COLOR_ATTENTION")), text("     "),
                       dim(text("[n] keep configuring"))}));
    return std::move(lines);
}

}  // namespace rai::cfg
