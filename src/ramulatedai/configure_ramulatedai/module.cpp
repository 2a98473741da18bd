// The configuration module: imports with their fallbacks, the module
// constants, and every function, bound in the order of the namespace.
#include "../_py/py.h"
#include "terminal/style.h"
#include "terminal/wrap.h"
#include "terminal/keys.h"
#include "terminal/screen.h"
#include "terminal/composer.h"
#include "terminal/overlays.h"

#include <initializer_list>

namespace py = pybind11;
namespace host = rai::host;
using namespace rai::cfg;

namespace {

py::list make_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(py::str(item));
    return out;
}

py::str hr_rule() {
    std::string rule = "  ";
    for (int i = 0; i < 70; ++i) rule += "\u2500";
    return py::str(rule);
}

py::dict mode_verb_map() {
    py::dict verbs;
    verbs["ramulated"] = "ramulate";
    verbs["tracked"] = "track";
    return verbs;
}

// termios, then tty; an ImportError from either leaves both None, any other
// error fails the load.
void bind_terminal_control(py::module_ &m) {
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
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("torch") = py::none();
    }
}

}  // namespace

PYBIND11_MODULE(configure_ramulatedai, m) {
    host::bind_namespace(m);
    py::options options;
    options.disable_function_signatures();

    for (const char *name : {"sys", "shutil", "json", "os", "select", "re"})
        m.attr(name) = py::module_::import(name);
    bind_terminal_control(m);
    // As `from ramulatedai import globals_ramulatedai`: no fallback.
    py::object package = py::module_::import("builtins").attr("__import__")(
        "ramulatedai", py::none(), py::none(), py::make_tuple("globals_ramulatedai"), 0);
    auto globals_module = host::getattr_opt(package, "globals_ramulatedai");
    if (!globals_module)
        host::raise(PyExc_ImportError, "cannot import name 'globals_ramulatedai' from 'ramulatedai'");
    m.attr("GNR") = *globals_module;
    bind_tensor_library(m);

    // slot: dedupe_list

    // slot: normalize_selection_conflicts

    // slot: get_module_entries

    // slot: get_id_mode

    // slot: get_name_mode

    // slot: get_parent_module_id

    // slot: resolve_entry_modes

    m.attr("COLOR_RAMULATE") = "00A5A5";

    m.attr("COLOR_TRACK") = "8A95A0";

    m.attr("COLOR_ATTENTION") = "FD4D00";

    m.attr("COLOR_ACCENT") = "D9A441";

    // slot: get_color_hex_for_mode

    // slot: format_human_count

    m.def("_ansi", &_ansi, py::arg("text"), py::arg("code"));

    m.def("color_text", &color_text, py::arg("text"), py::arg("hex_color"),
              py::doc("Render text in an ANSI truecolor foreground."));

    m.def("make_color_square", &make_color_square, py::arg("hex_color"));

    m.def("dim", &dim, py::arg("text"), py::doc("Render text dimmed."));

    m.def("make_inverted_text", &make_inverted_text, py::arg("text"));

    m.attr("ANSI_ESCAPE_RE") = host::ns("re").attr("compile")(py::str(R"(\x1b\[[0-9;]*m)"));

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

    // slot: set_module_id_mode

    // slot: set_module_name_mode

    // slot: clear_module_mode

    // slot: type_rule_entries

    // slot: unset_module_entries

    // slot: build_budget_line

    m.attr("RUNTIME_ONLY_CONFIG_KEYS") = py::set(py::make_tuple("config_file"));

    m.attr("DESCRIPTION_FILE_NAME") = "configuration_descriptions.json";

    m.attr("DESCRIPTION_CACHE") = py::none();

    m.attr("LABEL_IMPACTFUL") = "impactful";

    m.attr("LABEL_SUPPORTING") = "supporting";

    // slot: _normalize_label

    // slot: load_description_data

    // slot: get_setting_label

    // slot: format_setting_value

    m.attr("SWITCH_MODE_NAMES") = make_list({"DOING_SWITCH_EVERY_TIME", "DOING_HISTORY", "DOING_FIXED_SWITCH", "DOING_NO_SWITCH"});

    m.attr("FORWARD_FUNCTION_NAMES") = make_list({"relu", "tanh", "sigmoid"});

    // slot: _switch_mode_values

    // slot: get_enum_options

    // slot: format_run_setting_value

    // slot: cycle_enum_setting

    // slot: get_global_setting_value

    // slot: apply_setting_value

    // slot: parse_value_from_text

    // slot: get_all_global_parameters

    // slot: build_run_items

    // slot: load_existing_module_settings

    // slot: get_scope_values

    // slot: set_module_scoped_value

    // slot: get_override_scope_for_entry

    // slot: persist_module_settings_updates

    m.attr("CUSTOMIZABLE_SETTING_NAMES") = py::list(host::ns("GNR").attr("NRVConfig").attr("_CUSTOMIZABLE").attr("keys")());

    // slot: get_setting_description

    // slot: get_bucket_description

    m.attr("HR") = hr_rule();

    m.def("terminal_size", &terminal_size);

    // slot: render_tab_bar

    m.attr("MODE_VERB") = mode_verb_map();

    // slot: mode_verb

    // slot: make_target_marker

    // slot: make_block

    // slot: render_targets_lines

    // slot: render_run_settings_lines

    m.def("compose_scrolling_screen", &compose_scrolling_screen, py::arg("header_lines"), py::arg("body_lines"),
          py::arg("footer_lines"), py::arg("window_start"), py::arg("focus") = py::none(),
          py::doc("Join a header + windowed body + footer into one screen string.\n\n"
                  "    Body rows may wrap to more than one terminal row, so the window is measured\n"
                  "    in *rendered* rows (after wrapping), not logical lines \u2014 otherwise a narrow\n"
                  "    terminal pushes the footer and budget line off-screen.\n"
                  "    "));

    m.def("render_static_overlay", &render_static_overlay, py::arg("lines"));

    // slot: render_type_rules_overlay

    // slot: render_overrides_overlay

    // slot: render_save_overlay

    // slot: render_help_overlay

    // slot: render_legend_overlay

    // slot: render_quit_overlay

    m.def("read_single_key", &read_single_key,
          py::doc("Read one keypress, including arrow keys, from stdin.\n\n"
                  "    Ctrl-C raises KeyboardInterrupt so the caller can exit cleanly.\n"
                  "    "));

    m.def("enter_alternate_screen", &enter_alternate_screen,
          py::doc("Switch terminal to alternate screen buffer for the interactive UI."));

    m.def("exit_alternate_screen", &exit_alternate_screen,
          py::doc("Return terminal to the normal screen buffer."));

    // slot: _config_target_path

    // slot: _move

    // slot: _distributed_rank

    // slot: require_interactive_session

    // slot: set_ramulation_targets

    // slot: _new_scalar_editor

    // slot: _new_list_editor

    // slot: _render_editor_frame

    // slot: _format_list_editor_line

    // slot: _persist_edited_value

    // slot: _handle_scalar_editor

    // slot: _handle_list_editor
}
