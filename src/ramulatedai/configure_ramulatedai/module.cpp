// The configuration module: imports with their fallbacks, the module
// constants, and every function, bound in the order of the namespace.
#include "../_py/py.h"
#include "loop/guard.h"
#include "loop/list_editor.h"
#include "loop/run.h"
#include "loop/scalar_editor.h"
#include "settings/descriptions.h"
#include "settings/enums.h"
#include "settings/overrides.h"
#include "settings/rows.h"
#include "settings/store.h"
#include "settings/values.h"
#include "targets/entries.h"
#include "targets/modes.h"
#include "targets/rules.h"
#include "targets/search.h"
#include "targets/summaries.h"
#include "targets/tree.h"
#include "targets/walk.h"
#include "terminal/composer.h"
#include "terminal/keys.h"
#include "terminal/marks.h"
#include "terminal/overlays.h"
#include "terminal/run_screen.h"
#include "terminal/screen.h"
#include "terminal/style.h"
#include "terminal/targets_screen.h"
#include "terminal/wrap.h"

#include <initializer_list>

namespace py = pybind11;
namespace python = rai::python;
using namespace rai::cfg;

namespace {

// Builds a Python list of str from C strings, keeping their order, for the constant name lists
// below.
py::list make_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(py::str(item));
    return out;
}

// Two spaces of indent, then 70 box-drawing horizontal characters; bound below as HR.
py::str hr_rule() {
    std::string rule = "  ";
    for (int i = 0; i < 70; ++i) rule += "\u2500";
    return py::str(rule);
}

// Maps each resolved mode name to its verb; bound below as MODE_VERB.
py::dict mode_verb_map() {
    py::dict verbs;
    verbs["ramulated"] = "ramulate";
    verbs["tracked"] = "track";
    return verbs;
}

// termios, then tty; an ImportError from either leaves both None, any other
// error fails the load.
void bind_terminal_control(py::module_ &m) {
    // If termios imports but tty fails, termios is reset to None too, so the two are set or unset
    // together; ModuleNotFoundError is a subclass of ImportError and is caught here.
    try {
        m.attr("termios") = py::module_::import("termios");
        m.attr("tty") = py::module_::import("tty");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("termios") = py::none();
        m.attr("tty") = py::none();
    }
}

// The tensor library is optional: any Exception leaves it None; a keyboard
// interrupt or an exit request fails the load.
void bind_tensor_library(py::module_ &m) {
    try {
        m.attr("torch") = py::module_::import("torch");
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, which is why
        // this match lets them through.
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("torch") = py::none();
    }
}

}  // namespace

RAI_EXTENSION_MODULE(configure_ramulatedai, m) {
    python::bind_namespace(m);
    // While this options object lives, to the end of the module block, pybind11 leaves its
    // generated signature out of each docstring, so a docstring holds only the text given with
    // py::doc.
    py::options options;
    options.disable_function_signatures();

    // Imported with no fallback: a missing module raises and fails the load.
    for (const char *name : {"sys", "shutil", "json", "os", "select", "re", "gc"})
        m.attr(name) = py::module_::import(name);
    bind_terminal_control(m);
    // As `from ramulatedai import globals_ramulatedai`: no fallback.
    py::object package = py::module_::import("builtins").attr("__import__")(
        "ramulatedai", py::none(), py::none(), py::make_tuple("globals_ramulatedai"), 0);
    auto globals_module = python::getattr_opt(package, "globals_ramulatedai");
    if (!globals_module)
        python::raise(PyExc_ImportError, "cannot import name 'globals_ramulatedai' from 'ramulatedai'");
    // GNR is read again below for CUSTOMIZABLE_SETTING_NAMES, so it is bound first.
    m.attr("GNR") = *globals_module;
    bind_tensor_library(m);
    // Receives None when the tensor library failed to import.
    note_module_methods(m.attr("torch"));

    // Each py::arg gives the keyword name a Python caller may use for that parameter.
    m.def("dedupe_list", &dedupe_list, py::arg("values"),
          py::doc("Return a list with duplicates removed while preserving order."));

    m.def("normalize_selection_conflicts", &normalize_selection_conflicts,
          py::doc("Normalize id and name selection lists and remove direct conflicts."));

    m.def("get_module_entries", &get_module_entries, py::arg("model"),
          py::doc("Collect modules for interactive navigation.\n"
                  "\n"
                  "    Each entry also carries ``is_replaced_root`` (this module's class is in\n"
                  "    ``modules_to_replace`` and will be restructured before training) and\n"
                  "    ``in_replaced`` / ``replaced_root`` (this module lives under such a module,\n"
                  "    so its id will not exist at training time).\n"
                  "    "));

    m.def("get_id_mode", &get_id_mode, py::arg("module_id"),
          py::doc("Get explicit id-based mode for a module id (\"ramulated\"/\"tracked\"/None)."));

    m.def("get_name_mode", &get_name_mode, py::arg("module_type_name"),
          py::doc("Get type-name-based mode for a module type (\"ramulated\"/\"tracked\"/None)."));

    m.def("get_parent_module_id", &get_parent_module_id, py::arg("module_id"),
          py::doc("Return the direct parent module id for a dot-id module path."));

    m.def("resolve_entry_modes", &resolve_entry_modes, py::arg("entries"),
          py::doc("Resolve every entry's mode, source, and any overridden-by-ancestor state.\n"
                  "\n"
                  "    Returns a map of module id to a dict with:\n"
                  "      - ``eff``:    \"ramulated\" / \"tracked\" / None\n"
                  "      - ``source``: \"id\" / \"type\" / \"inherited\" / None\n"
                  "      - ``origin_id``: the id the mode was set on (for inherited rows)\n"
                  "      - ``overridden``: {\"mode\", \"source\"} when a direct setting here is ignored\n"
                  "    "));

    // The colour constants are six hex digits each, with no leading '#'.
    m.attr("COLOR_RAMULATE") = "00A5A5";

    m.attr("COLOR_TRACK") = "8A95A0";

    m.attr("COLOR_ATTENTION") = "FD4D00";

    m.attr("COLOR_ACCENT") = "D9A441";

    m.def("get_color_hex_for_mode", &get_color_hex_for_mode, py::arg("mode"),
          py::doc("Map a resolved mode to its color hex value."));

    m.def("format_human_count", &format_human_count, py::arg("value"),
          py::doc("Format integer counts into compact human-readable units (K/M/B)."));

    m.def("_ansi", &_ansi, py::arg("text"), py::arg("code"));

    m.def("color_text", &color_text, py::arg("text"), py::arg("hex_color"),
              py::doc("Render text in an ANSI truecolor foreground."));

    m.def("make_color_square", &make_color_square, py::arg("hex_color"));

    m.def("dim", &dim, py::arg("text"), py::doc("Render text dimmed."));

    m.def("make_inverted_text", &make_inverted_text, py::arg("text"));

    // Compiled once at load: matches ESC, '[', any digits and semicolons, then 'm', the form of
    // SGR colour codes; the raw string hands the backslashes to re unchanged.
    m.attr("ANSI_ESCAPE_RE") = python::ns("re").attr("compile")(py::str(R"(\x1b\[[0-9;]*m)"));

    m.def("strip_ansi", &strip_ansi, py::arg("text"));

    m.def("get_visual_line_count", &get_visual_line_count, py::arg("lines"), py::arg("terminal_columns"),
          py::doc("Count rendered terminal rows, including wrapped long lines."));

    m.def("wrap_ansi_line_on_words", &wrap_ansi_line_on_words, py::arg("line"), py::arg("terminal_columns"));

    m.def("wrap_screen_text_for_terminal", &wrap_screen_text_for_terminal, py::arg("screen_text"));

    m.def("render_text_with_cursor", &render_text_with_cursor, py::arg("text"), py::arg("cursor_index"));

    m.def("is_up_key", &is_up_key, py::arg("key"));

    m.def("is_down_key", &is_down_key, py::arg("key"));

    m.def("is_left_key", &is_left_key, py::arg("key"));

    m.def("is_right_key", &is_right_key, py::arg("key"));

    m.def("is_page_up_key", &is_page_up_key, py::arg("key"));

    m.def("is_page_down_key", &is_page_down_key, py::arg("key"));

    m.def("is_delete_key", &is_delete_key, py::arg("key"));

    m.def("is_enter_key", &is_enter_key, py::arg("key"));

    m.def("is_tab_key", &is_tab_key, py::arg("key"));

    m.def("is_select_key", &is_select_key, py::arg("key"));

    m.def("is_home_key", &is_home_key, py::arg("key"));

    m.def("is_end_key", &is_end_key, py::arg("key"));

    m.def("set_module_id_mode", &set_module_id_mode, py::arg("module_id"), py::arg("mode"),
          py::doc("Set (or toggle off) an id-based mode, enforcing id-list exclusivity."));

    m.def("set_module_name_mode", &set_module_name_mode, py::arg("module_type_name"), py::arg("mode"),
          py::doc("Set (or toggle off) a type-name-based mode, enforcing name-list exclusivity."));

    m.def("clear_module_mode", &clear_module_mode, py::arg("entry"),
          py::doc("Clear a direct id rule on this module; if none, clear its type rule.\n"
                  "\n"
                  "    Returns a short human message describing what was cleared.\n"
                  "    "));

    m.def("type_rule_entries", &type_rule_entries, py::arg("entries"),
          py::doc("Active type-name rules as (type_name, mode, live count) tuples."));

    m.def("unset_module_entries", &unset_module_entries, py::arg("entries"), py::arg("resolved"),
          py::doc("Entries that own parameters but have no resolved mode (need attention)."));

    m.def("count_modules_below", &count_modules_below, py::arg("entries"), py::arg("resolved"),
          py::doc("For each entry, (modules below it, how many of them need a mode)."));

    m.def("match_module_entries", &match_module_entries, py::arg("entries"), py::arg("pattern"),
          py::doc("Entries whose id or type name holds a search pattern, in order.\n"
                  "\n"
                  "    The pattern is literal text in which ``*`` matches any run of characters; case is\n"
                  "    ignored unless it holds a capital letter. Ids are matched as shown, with their\n"
                  "    leading dot. Returns (position, id span, type name span) for each match, a span\n"
                  "    being the (start, end) of the matched characters or None.\n"
                  "    "));

    m.def("build_budget_line", &build_budget_line, py::arg("entries"), py::arg("resolved"),
          py::doc("The ramulation-budget line: parameter cost of the current selection."));

    // Built from a one-element tuple, since a set made from a bare string would hold its single
    // characters instead.
    m.attr("RUNTIME_ONLY_CONFIG_KEYS") = py::set(py::make_tuple("config_file"));

    m.attr("DESCRIPTION_FILE_NAME") = "configuration_descriptions.json";

    // Bound as None each time the module loads.
    m.attr("DESCRIPTION_CACHE") = py::none();

    m.attr("LABEL_IMPACTFUL") = "impactful";

    m.attr("LABEL_SUPPORTING") = "supporting";

    m.def("_normalize_label", &_normalize_label, py::arg("label_text"),
          py::doc("Normalize a label to one of the two tiers: impactful / supporting."));

    m.def("load_description_data", &load_description_data,
          py::doc("Load bucket and setting metadata from local JSON."));

    m.def("get_setting_label", &get_setting_label, py::arg("setting_name"),
          py::doc("Get the tier (impactful / supporting) for one setting."));

    m.def("format_setting_value", &format_setting_value, py::arg("value"),
          py::doc("Format setting values for compact configuration screen display."));

    m.attr("SWITCH_MODE_NAMES") = make_list({"DOING_SWITCH_EVERY_TIME", "DOING_HISTORY", "DOING_FIXED_SWITCH", "DOING_NO_SWITCH"});

    m.attr("FORWARD_FUNCTION_NAMES") = make_list({"relu", "tanh", "sigmoid"});

    m.def("_switch_mode_values", &_switch_mode_values);

    m.def("get_enum_options", &get_enum_options, py::arg("setting_name"),
          py::doc("Return the ordered set of values for an enum-like setting, else None."));

    m.def("format_run_setting_value", &format_run_setting_value, py::arg("setting_name"), py::arg("value"),
          py::doc("Display string for a run setting, naming enum values."));

    m.def("cycle_enum_setting", &cycle_enum_setting, py::arg("setting_name"), py::arg("current_value"),
          py::doc("Compute and apply the next value for an enum setting."));

    m.def("get_global_setting_value", &get_global_setting_value, py::arg("setting_name"),
          py::doc("Read one setting value from the global config object."));

    m.def("apply_setting_value", &apply_setting_value, py::arg("setting_name"), py::arg("value"),
          py::doc("Apply one setting value through a setter when available."));

    m.def("parse_value_from_text", &parse_value_from_text, py::arg("text"), py::arg("sample_value"),
          py::doc("Parse user text into the same type as a sample value where possible."));

    m.def("get_all_global_parameters", &get_all_global_parameters,
          py::doc("Collect JSON-declared run settings as name -> current value."));

    m.def("build_run_items", &build_run_items, py::arg("expanded_buckets"),
          py::doc("Build the Run settings list: bucket rows, tier-sorted settings, dividers."));

    m.def("load_existing_module_settings", &load_existing_module_settings,
          py::doc("Load existing module_settings from local config sources."));

    m.def("get_scope_values", &get_scope_values, py::arg("scope_key"), py::arg("module_settings_overrides"),
          py::arg("existing_module_settings"),
          py::doc("Merged override values for one scope: saved data plus in-session edits."));

    m.def("set_module_scoped_value", &set_module_scoped_value, py::arg("module_settings_overrides"),
          py::arg("scope_key"), py::arg("setting_name"), py::arg("value"),
          py::doc("Write one override value into in-session state."));

    m.def("get_override_scope_for_entry", &get_override_scope_for_entry, py::arg("entry"),
          py::arg("resolved"),
          py::doc("Determine the override scope for a target, or a reason it is blocked."));

    // overwrite_config_file defaults to False when the caller leaves it out.
    m.def("persist_module_settings_updates", &persist_module_settings_updates,
          py::arg("module_settings_overrides"), py::arg("overwrite_config_file") = false,
          py::doc("Persist in-session module_settings updates to local config JSON files."));

    // A snapshot of the keys of GNR.NRVConfig._CUSTOMIZABLE taken at load: the keys are copied
    // into a new list, so keys added later are not in it.
    m.attr("CUSTOMIZABLE_SETTING_NAMES") = py::list(python::ns("GNR").attr("NRVConfig").attr("_CUSTOMIZABLE").attr("keys")());

    m.def("get_setting_description", &get_setting_description, py::arg("setting_name"),
          py::doc("Help text for one setting."));

    m.def("get_bucket_description", &get_bucket_description, py::arg("bucket_name"));

    m.attr("HR") = hr_rule();

    m.def("terminal_size", &terminal_size);

    m.def("render_tab_bar", &render_tab_bar, py::arg("active_screen"),
          py::doc("The `[ Targets | Run settings ]` tab bar with the active screen lit."));

    m.attr("MODE_VERB") = mode_verb_map();

    m.def("mode_verb", &mode_verb, py::arg("mode"),
          py::doc("Present-tense verb form of a resolved mode for user-facing display."));

    m.def("make_target_marker", &make_target_marker, py::arg("entry"), py::arg("record"));

    m.def("make_block", &make_block, py::arg("mode"));

    m.def("render_targets_lines", &render_targets_lines, py::arg("entries"), py::arg("visible_entries"),
          py::arg("selected_index"), py::arg("resolved"), py::arg("expanded_replaced"));

    m.def("render_run_settings_lines", &render_run_settings_lines, py::arg("items"), py::arg("selected_index"),
          py::arg("describe_name"), py::doc("Header + item body + footer for the Run settings screen."));

    // focus defaults to None when the caller leaves it out.
    m.def("compose_scrolling_screen", &compose_scrolling_screen, py::arg("header_lines"), py::arg("body_lines"),
          py::arg("footer_lines"), py::arg("window_start"), py::arg("focus") = py::none(),
          py::doc("Join a header + windowed body + footer into one screen string.\n\n"
                  "    Body rows may wrap to more than one terminal row, so the window is measured\n"
                  "    in *rendered* rows (after wrapping), not logical lines \u2014 otherwise a narrow\n"
                  "    terminal pushes the footer and budget line off-screen.\n"
                  "    "));

    m.def("render_static_overlay", &render_static_overlay, py::arg("lines"));

    m.def("render_type_rules_overlay", &render_type_rules_overlay, py::arg("entries"));

    m.def("render_overrides_overlay", &render_overrides_overlay, py::arg("scope"), py::arg("ov_selected_index"),
          py::arg("module_settings_overrides"), py::arg("existing_module_settings"), py::arg("describe_name"));

    m.def("render_save_overlay", &render_save_overlay, py::arg("entries"), py::arg("resolved"),
          py::arg("save_selected_index"), py::arg("config_target_path"));

    m.def("render_help_overlay", &render_help_overlay);

    m.def("render_legend_overlay", &render_legend_overlay,
          py::doc("Describe the Targets-screen markers and colours."));

    m.def("render_quit_overlay", &render_quit_overlay);

    m.def("read_single_key", &read_single_key,
          py::doc("Read one keypress, including arrow keys, from stdin.\n\n"
                  "    Ctrl-C raises KeyboardInterrupt so the caller can exit cleanly.\n"
                  "    "));
    // Follows the def because it passes the Python function object just bound on the module.
    remember_module_key_reader(m.attr("read_single_key"));

    m.def("enter_alternate_screen", &enter_alternate_screen,
          py::doc("Switch terminal to alternate screen buffer for the interactive UI."));

    m.def("exit_alternate_screen", &exit_alternate_screen,
          py::doc("Return terminal to the normal screen buffer."));

    m.def("_config_target_path", &_config_target_path,
          py::doc("Human path where 'save as default' would write."));

    m.def("_move", &_move, py::arg("index"), py::arg("delta"), py::arg("length"));

    m.def("_distributed_rank", &_distributed_rank,
          py::doc("Best-effort process rank for common launchers (0 when not distributed)."));

    m.def("require_interactive_session", &require_interactive_session,
          py::doc("Raise a clear error if the TUI cannot be driven in this process.\n\n"
                  "Under CI, nohup, notebooks, piped stdin or distributed workers whose rank is not 0\n"
                  "there is no usable terminal, so fail fast with actionable guidance instead of\n"
                  "failing inside termios."));

    m.def("set_ramulation_targets", &set_ramulation_targets, py::arg("model"),
          py::doc("Interactive configuration TUI for ramulation targets and run settings.\n\n"
                  "Two screens (Tab to switch): Targets (the module tree) and Run settings.\n"
                  "See the `?` overlay for the full key reference."));

    m.def("_new_scalar_editor", &_new_scalar_editor, py::arg("setting_name"), py::arg("value"),
          py::arg("scope_key"));

    m.def("_new_list_editor", &_new_list_editor, py::arg("setting_name"), py::arg("value"),
          py::arg("scope_key"));

    m.def("_render_editor_frame", &_render_editor_frame, py::arg("state"));

    m.def("_format_list_editor_line", &_format_list_editor_line, py::arg("state"));

    m.def("_persist_edited_value", &_persist_edited_value, py::arg("state"), py::arg("module_settings_overrides"),
          py::arg("value"));

    m.def("_handle_scalar_editor", &_handle_scalar_editor, py::arg("state"), py::arg("key"),
          py::arg("module_settings_overrides"));

    m.def("_handle_list_editor", &_handle_list_editor, py::arg("state"), py::arg("key"),
          py::arg("module_settings_overrides"));
}
