#include "save.h"

#include <optional>

#include "../../_py/output.h"
#include "../settings/store.h"
#include "../targets/summaries.h"
#include "../terminal/keys.h"
#include "../terminal/output.h"
#include "../terminal/session.h"
#include "../terminal/styled.h"
#include "dispatch.h"
#include "run.h"
#include "signals.h"

namespace rai::cfg {

namespace {

using namespace pybind11::literals;

void confirm_configuration() { python::nvc().attr("set_configuration_confirmed")(true); }

// The confirmed flag before the save as default confirms the configuration,
// so that a cancel at the file-name prompt can give it back. Without the
// getter it was not confirmed: the host runs the UI only while it is not.
void remember_confirmation(RunState &state) {
    if (state.confirmation_found) return;
    auto getter = python::getattr_opt(python::nvc(), "get_configuration_confirmed");
    state.confirmation_found = getter ? (*getter)() : py::object(py::bool_(false));
}

// Mark an error that comes out of the save, so that a host can tell it from
// an error of the UI (a disk's EIO from a terminal's, say): the error keeps
// its kind and its text. An interrupt is left as it is.
void mark_unsaved(py::handle error) {
    if (PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1)
        py::setattr(error, "configuration_not_saved", py::bool_(true));
}

// The file layer's unit for a save of `destinations`, which holds their
// folders against every other writer. Where another program's save holds
// one, the bottom row says so and the unit waits, with the terminal's
// signal keys on: Ctrl-C (or a termination key) cancels the run there, as
// anywhere before the save has written anything.
py::object save_unit(RunState &state, const py::list &destinations) {
    bool waited = false;
    py::cpp_function waiting([&](py::str line) {
        waited = true;
        if (state.session) state.session->signal_keys_while_waiting();
        python::Output out = python::Output::standard();
        out.controls(py::str("\x1b[999;1H\x1b[2K"), false);
        out.text(line);
        out.flush();
        forget_last_frame();  // the row is no longer the frame's
    });
    // A save that fails here ends the run, which puts the terminal back.
    py::object unit = file_layer().attr("SaveUnit")(destinations, waiting);
    if (waited && state.session) state.session->end_waiting();
    return unit;
}

// Write the configuration: the configuration object's outputs, then the
// run's per-module overrides, then, for this run only, the confirmation.
// These writes are one unit (the file layer's SaveUnit). From the first of
// them on, a signal is only recorded, and acts once they have ended; when
// one of them fails, what this save wrote is put back. Returns the files
// the unit covers, for what the save tells it wrote.
py::list persist(RunState &state, bool overwrite_config_file, bool then_confirm) {
    py::list destinations = save_destinations(overwrite_config_file);
    py::object unit;
    try {
        unit = save_unit(state, destinations);
    } catch (py::error_already_set &e) {
        mark_unsaved(e.value());
        throw;
    }
    if (state.signals) state.signals->hold();
    try {
        python::nvc().attr("persist_config_outputs")("overwrite_config_file"_a = overwrite_config_file);
        // A host may write its outputs on its own, not through the file layer.
        unit.attr("note_writes")();
        persist_module_settings_updates(state.module_settings_overrides, py::bool_(overwrite_config_file));
        if (then_confirm) confirm_configuration();
        unit.attr("close")();
    } catch (py::error_already_set &e) {
        py::object raised = unit.attr("undo")(e.value());
        mark_unsaved(raised);
        if (raised.is(e.value())) throw;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), raised.ptr());
        throw py::error_already_set();
    }
    return destinations;
}

// A name typed where the terminal could not edit the line keeps the codes of
// the editing keys as text (Left arrives as "\x1b[D"), and a pasted escape
// does too: no file name holds a control character.
bool holds_control_characters(const py::object &text) {
    if (!python::is_str(text)) return false;
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (python::is_control_character(PyUnicode_READ(kind, data, i))) return true;
    }
    return false;
}

// Why the configuration cannot be saved to a typed file name, or None: the
// file layer's check, then the per-module settings the file holds, which a
// save could not merge into.
py::object name_refusal(const py::object &filename) {
    py::object files = file_layer();
    py::object refusal = files.attr("refusal")(filename);
    if (!python::is_none(refusal)) return refusal;
    py::object document;
    try {
        document = files.attr("read_object")(filename, py::str(""));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return python::str(e.value());  // changed since the check
    }
    if (python::is_none(document)) return py::none();
    if (auto wrong = module_settings_refusal(document)) return python::join({py::str("its "), *wrong});
    return py::none();
}

// No config file is set yet: leave the alternate screen and ask for one on
// the normal screen until a usable name is given, then store it on the
// configuration object. A name that cannot take the configuration is
// refused in one line, its file left as it was, and asked for again.
void ask_config_file_name(RunState &state) {
    py::object save_name = python::nvc().attr("get_save_name")();
    py::str current_save_name = python::truth(save_name) ? python::str(save_name) : py::str("NRV");
    py::str relative_config_name = python::str(_config_target_path());

    state.session->leave_for_line();
    python::write_stdout(py::str("\x1b[2J\x1b[H"));
    python::print_line(py::str("No config_file is set."));
    python::print_line(py::str("Enter a local JSON filename/path to create a reusable configuration file."));
    // Shown as outside text, a line break in a name too: the writer would
    // keep that as a break of the prompt's line.
    python::print_line(py::str("You currently have save_name='") +
                       Styled::outside(current_save_name).plain() + py::str("'. Choose '") +
                       Styled::outside(relative_config_name).plain() +
                       py::str("' to skip this screen next time without changing your ramulate_model call."));
    while (true) {
        py::object filename = read_line(state, "Config filename/path: ").attr("strip")();
        if (!python::truth(filename)) {
            python::print_line(py::str("A filename is required to save a default configuration."));
        } else if (holds_control_characters(filename)) {
            python::print_line(py::str("A config file name cannot hold control characters: ") +
                               named_file(filename) + py::str(" was not used."));
        } else {
            // A leading ~ names a home folder, as it does in a shell.
            filename = python::ns("os").attr("path").attr("expanduser")(filename);
            py::object refusal = name_refusal(filename);
            if (!python::is_none(refusal)) {
                py::str line =
                    python::join({py::str("Cannot save the configuration to "), named_file(filename),
                                  py::str(": "), python::str(refusal), py::str(".")});
                python::print_line(line.attr("replace")("\n", " "));
                continue;
            }
            python::nvc().attr("__dict__")["_config_file"] = filename;
            break;
        }
    }
    state.session->enter_ui();
}

// Why this run cannot start for this run only, or nothing. The per-module
// overrides of a run reach the host only through the configuration files:
// when the run config is the config file, it holds the saved default, which
// this run only must not change, so overrides that would change what it
// holds could not be kept anywhere. The run does not start then: the status
// line says why, and what keeps them. Overrides put back, or set to what the
// file holds already, change nothing there.
std::optional<py::str> this_run_only_refusal(const RunState &state, bool has_unset) {
    if (python::len(state.module_settings_overrides) == 0 || !config_file_is_run_config())
        return std::nullopt;
    py::object run_config = python::nvc().attr("get_run_config_path")();
    if (!merge_would_change(run_config, state.module_settings_overrides)) return std::nullopt;
    py::str path = python::str(_config_target_path());
    py::str keep(has_unset ? "give every module with parameters a mode and save it as default to keep them"
                           : "save it as default to keep them");
    return python::join({py::str("This run's overrides can only be kept in "), named_file(path),
                         py::str(", which holds the saved default: "), keep,
                         py::str(", or quit to drop them.")});
}

// What the files hold once a save has returned, for a host that reports a
// later failure (of the terminal, say) after it: the configuration is saved
// whatever fails then.
py::str saved_words(const py::list &written) {
    if (python::len(written) == 0)
        return py::str("the configuration was confirmed for this run; no configuration file was written");
    py::list names;
    for (py::handle path : written) names.append(named_file(path));
    return python::join({py::str("the configuration was saved to "), py::str(" and ").attr("join")(names)});
}

}  // namespace

void finalize_save(RunState &state, Py_ssize_t choice_index) {
    if (choice_index == 0) {
        // When the run config is the config file, it holds the saved
        // default, which this run only must not change: the run goes on
        // with the choices as they stand on the configuration object.
        if (config_file_is_run_config()) {
            confirm_configuration();
            state.saved_words = saved_words(py::list());
            return;
        }
        state.saved_words = saved_words(persist(state, false, true));
        return;
    }
    if (save_asks_file_name()) ask_config_file_name(state);
    state.saved_words = saved_words(persist(state, true, false));
}

bool save_asks_file_name() { return !python::truth(python::nvc().attr("get_config_file")()); }

void mark_saved(const RunState &state, py::handle error) {
    if (!python::is_none(state.saved_words)) py::setattr(error, "configuration_saved", state.saved_words);
}

void raise_interrupt_after_save(const RunState &state) {
    py::object interrupt = py::handle(PyExc_KeyboardInterrupt)();
    mark_saved(state, interrupt);
    PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.ptr());
    throw py::error_already_set();
}

void handle_save_key(RunState &state, const py::str &key) {
    bool has_unset = has_unset_entries(state);
    Py_ssize_t option_count = has_unset ? 2 : 3;
    if (key_is(is_up_key, key)) {
        state.save_selected_index = move_cursor(state.save_selected_index, -1, option_count);
    } else if (key_is(is_down_key, key)) {
        state.save_selected_index = move_cursor(state.save_selected_index, 1, option_count);
    } else if (key_is(is_page_up_key, key) || is_first_row_key(key)) {
        // The top of the overlay, with its first choice.
        state.save_selected_index = 0;
        state.overlay_window_start = 0;
    } else if (key_is(is_page_down_key, key) || is_last_row_key(key)) {
        state.save_selected_index = option_count - 1;
    } else if (python::text_is(key, "\x1b") || python::text_is(key, "x")) {
        state.overlay = Overlay::none;
    } else if (key_is(is_enter_key, key)) {
        Py_ssize_t choice = state.save_selected_index;
        if (has_unset ? choice == 0 : choice == 2) {
            state.overlay = Overlay::none;
            return;
        }
        if (!has_unset && choice == 1) {
            // Saved as the default: confirmed before the files are written.
            remember_confirmation(state);
            confirm_configuration();
            finalize_save(state, 1);
        } else {
            if (auto refusal = this_run_only_refusal(state, has_unset)) {
                state.overlay = Overlay::none;
                state.status_message = *refusal;
                return;
            }
            // For this run only: confirmed once the files are written.
            finalize_save(state, 0);
        }
        state.saved = true;
    }
}

}  // namespace rai::cfg
