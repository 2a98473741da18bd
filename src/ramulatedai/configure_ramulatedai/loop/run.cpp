#include "run.h"

#include "../settings/rows.h"
#include "../settings/store.h"
#include "../targets/entries.h"
#include "../targets/modes.h"
#include "../targets/rules.h"
#include "../targets/summaries.h"
#include "../targets/tables.h"
#include "../terminal/attributes.h"
#include "../terminal/composer.h"
#include "../terminal/fit.h"
#include "../terminal/output.h"
#include "../terminal/overlays.h"
#include "../terminal/run_screen.h"
#include "../terminal/screen.h"
#include "../terminal/shown_text.h"
#include "../terminal/style.h"
#include "../terminal/targets_screen.h"
#include "../terminal/wrap.h"
#include "guard.h"
#include "list_editor.h"
#include "scalar_editor.h"
#include "search_keys.h"
#include "signals.h"

namespace rai::cfg {

namespace {

const char kAutoPersist[] = "_auto_persist_config";

// The key reader returns an empty key at end of input. One empty key is
// ignored like any unbound key, but a standard input that stays at end of
// input (a closed terminal, a hung-up session) would redraw frames forever at
// full speed: after this many empty keys in a row the run ends with an
// EOFError, once the terminal and the auto-persist flag are restored.
constexpr int kEmptyKeysBeforeEndOfInput = 16;

// The own attribute map of the configuration object, looked up anew.
py::object config_attributes() { return host::nvc().attr("__dict__"); }

// One key from the module's key reader, looked up at each read so that a
// rebinding of the reader is seen.
py::str read_key(int &empty_run) {
    py::object key = host::ns("read_single_key")();
    if (!host::is_str(key)) host::raise(PyExc_TypeError, "read_single_key() must return a str");
    py::str text = py::reinterpret_borrow<py::str>(key);
    if (host::len(text) != 0) {
        empty_run = 0;
    } else if (++empty_run >= kEmptyKeysBeforeEndOfInput) {
        host::raise(PyExc_EOFError, "standard input stays at end of input: no key arrived in " +
                                        std::to_string(kEmptyKeysBeforeEndOfInput) +
                                        " reads in a row, so the configuration run was ended");
    }
    return text;
}

// The status line, wrapped to the width. Its messages name ids, types and
// values of the model and the config files, so it is shown in its shown
// form.
void append_status_line(const RunState &state, Chrome &footer, Py_ssize_t columns) {
    if (host::len(state.status_message) == 0) return;
    add_wrapped(
        footer,
        color_text(host::join({py::str("  "), shown_text(state.status_message)}), host::ns("COLOR_ACCENT")),
        columns, 2);
}

// Smaller than this, no screen has room for what it must show.
constexpr Py_ssize_t kLeastColumns = 20;
constexpr Py_ssize_t kLeastLines = 7;

py::list too_small_frame(const FrameSize &size) {
    py::list rows;
    rows.append(cut_styled_line(py::str("Window too small"), size.columns));
    if (size.lines > 1)
        rows.append(cut_styled_line(
            py::str("(" + std::to_string(size.columns) + "\u00d7" + std::to_string(size.lines) + "; needs " +
                    std::to_string(kLeastColumns) + "\u00d7" + std::to_string(kLeastLines) + ")"),
            size.columns));
    return rows;
}

py::list targets_frame(RunState &state, const FrameSize &size) {
    std::vector<Py_ssize_t> rows;
    py::list vis = visible_targets(state, &rows);
    Py_ssize_t n = host::len(vis);
    if (state.target_selected_index >= n) state.target_selected_index = n > 0 ? n - 1 : 0;
    // The rows are built as the composer reaches them: the same screen as
    // composing every line of render_targets_lines, without building the
    // rows that lie outside the window.
    FrameInput known{state.entry_table.get(), &state.modes, &rows};
    TargetsScreen screen =
        render_targets_screen(state.entries, vis, state.target_selected_index, state.resolved,
                              state.expanded_replaced, size, state.entry_table ? &known : nullptr);
    append_status_line(state, screen.footer, size.columns);
    const Py_ssize_t body_lines = screen.body->total();
    const bool box_open = state.overlay == "typerules";
    // The smallest box: its top, one rule, its bottom and its hint.
    constexpr Py_ssize_t kLeastBox = 4;
    if (box_open) screen.footer.shed[screen.budget_row] = 1;
    shed_chrome(screen.header, screen.footer, size.lines - (box_open ? kLeastBox : 0), body_lines);
    if (box_open) {
        // The box belongs to the header, so it never scrolls away with the
        // body; its rules scroll in it when the window is short, and the
        // body keeps a line with its marks.
        const Py_ssize_t chrome =
            PyList_GET_SIZE(screen.header.lines.ptr()) + PyList_GET_SIZE(screen.footer.lines.ptr());
        const Py_ssize_t body_least = std::min<Py_ssize_t>(body_lines, 1) + (body_lines > 1 ? 2 : 0);
        const Py_ssize_t room = size.lines - chrome - body_least;
        py::object rules = state.entry_table ? table_type_rules(*state.entry_table, state.modes)
                                             : type_rule_entries(state.entries);
        py::list box = type_rules_box(rules, size.columns, std::max(kLeastBox, room - 2), state.box_window_start,
                                      &state.box_page);
        const bool spaced = PyList_GET_SIZE(box.ptr()) + 2 <= room;
        if (spaced) screen.header.add(py::str(""));
        for (py::handle line : box) screen.header.add(line);
        if (spaced) screen.header.add(py::str(""));
    }
    Composed composed = compose_lines(screen.header.lines, *screen.body, screen.footer.lines,
                                      state.target_window_start, screen.focus, size);
    state.target_window_start = composed.window_start;
    return composed.lines;
}

py::list run_settings_frame(RunState &state, const FrameSize &size) {
    py::object items = build_run_items(state.expanded_buckets);
    Py_ssize_t n = host::len(items);
    if (state.run_selected_index >= n) state.run_selected_index = n > 0 ? n - 1 : 0;
    RunSettingsScreen screen =
        render_run_settings_screen(items, state.run_selected_index, state.describe_name, size.columns);
    append_status_line(state, screen.footer, size.columns);
    shed_chrome(screen.header, screen.footer, size.lines, PyList_GET_SIZE(screen.body.ptr()));
    FittedBody body(screen.body);
    Composed composed = compose_lines(screen.header.lines, body, screen.footer.lines, state.run_window_start,
                                      screen.focus, size);
    state.run_window_start = composed.window_start;
    return composed.lines;
}

// The open overlay that replaces the screen, laid out for the window.
py::list overlay_rows(RunState &state, OverlayParts parts, const FrameSize &size) {
    return overlay_frame(parts, state.overlay_window_start, size, &state.overlay_page);
}

// The rows of this pass's frame: an overlay, or the active screen.
py::list frame_rows(RunState &state, const FrameSize &size) {
    if (state.overlay != state.overlay_drawn) {
        state.overlay_window_start = 0;
        state.box_window_start = 0;
        state.overlay_drawn = state.overlay;
    }
    if (size.columns < kLeastColumns || size.lines < kLeastLines) return too_small_frame(size);
    const std::string &overlay = state.overlay;
    if (overlay == "help") return overlay_rows(state, help_overlay_parts(), size);
    if (overlay == "legend") return overlay_rows(state, legend_overlay_parts(), size);
    if (overlay == "quit") return overlay_rows(state, quit_overlay_parts(), size);
    if (overlay == "save") {
        py::list unset = state.entry_table ? table_unset_entries(*state.entry_table, state.modes)
                                           : py::list(unset_module_entries(state.entries, state.resolved));
        return overlay_rows(state, save_overlay_parts(unset, py::int_(state.save_selected_index), _config_target_path()),
                            size);
    }
    if (overlay == "overrides")
        return overlay_rows(
            state,
            overrides_overlay_parts(state.ov_scope, py::int_(state.ov_selected_index),
                                    state.module_settings_overrides, state.existing_module_settings,
                                    state.describe_name, size.columns),
            size);
    if (state.active_screen == "targets") return targets_frame(state, size);
    return run_settings_frame(state, size);
}

// Draws the frame of this pass over the one before it, sized for the window
// as it is now.
void draw_frame(RunState &state) {
    const FrameSize size = frame_size();
    write_frame(frame_rows(state, size), size);
}

void dispatch(RunState &state, const py::str &key) {
    const std::string &overlay = state.overlay;
    // The search field opens only on the Targets screen without an overlay.
    if (state.search.typing) {
        handle_search_key(state, key);
    } else if (overlay == "help" || overlay == "legend" || overlay == "quit" || overlay == "typerules") {
        handle_static_overlay_key(state, key);
    } else if (overlay == "save") {
        handle_save_key(state, key);
    } else if (overlay == "overrides") {
        handle_overrides_key(state, key);
    } else if (!handle_global_key(state, key)) {
        state.status_message = py::str("");
        if (state.active_screen == "targets")
            handle_targets_key(state, key);
        else
            handle_run_settings_key(state, key);
    }
}

// An open inline editor draws its own frame and takes the key; its message
// replaces the status line on every key. False when no editor is open.
bool editor_pass(RunState &state, int &empty_run) {
    py::object *editor = nullptr;
    bool scalar = false;
    if (!host::is_none(state.scalar_editor_state)) {
        editor = &state.scalar_editor_state;
        scalar = true;
    } else if (!host::is_none(state.list_editor_state)) {
        editor = &state.list_editor_state;
    } else {
        return false;
    }
    py::object editor_state = *editor;
    _render_editor_frame(editor_state);
    py::str key = read_key(empty_run);
    py::object result = scalar ? _handle_scalar_editor(editor_state, key, state.module_settings_overrides)
                               : _handle_list_editor(editor_state, key, state.module_settings_overrides);
    py::tuple pair = py::reinterpret_borrow<py::object>(result);
    bool done = host::truth(pair[0]);
    state.status_message = py::str(pair[1]);
    if (done) *editor = py::none();
    return true;
}

void frame_loop(RunState &state) {
    int empty_run = 0;
    while (!state.saved && !state.quit_requested) {
        // The selection lists are read once for the pass, as normalisation
        // leaves them.
        if (state.entry_table) {
            state.modes = resolve_frame(*state.entry_table, normalized_selection());
        } else {
            normalize_selection_conflicts();
            state.resolved = resolve_entry_modes(state.entries);
        }
        if (editor_pass(state, empty_run)) continue;
        draw_frame(state);
        dispatch(state, read_key(empty_run));
    }
}

// While a key waits, no collection is to walk the model's objects (which
// cannot change while the run holds the thread): the heap is frozen for the
// run. A host that keeps frozen objects of its own has chosen what stays
// out of collections, and unfreezing at the end would undo that choice, so
// its heap is left as it is.
void freeze_heap(RunState &state) {
    py::object gc = host::ns("gc");
    if (host::truth(gc.attr("get_freeze_count")())) return;
    gc.attr("freeze")();
    state.heap_frozen = true;
}

// The protected region after the alternate screen is on: entries, the short
// road of a model without submodules, or the frame loop.
void run_protected(RunState &state) {
    normalize_selection_conflicts();
    OwnParameters own;
    state.entries = build_module_entries(state.model, &own);
    if (host::len(state.entries) == 0) {
        // The model's printed form, its own line ends kept.
        host::print_line(state.model);
        read_line("Press Enter to confirm ramulation targets...");
        host::nvc().attr("set_configuration_confirmed")(true);
        return;
    }
    state.existing_module_settings = load_existing_module_settings();
    state.view.attach(state.entries);
    auto table = std::make_unique<EntryTable>(state.entries, std::move(own));
    if (table->usable()) state.entry_table = std::move(table);
    // What the run has built for its length joins the frozen heap too.
    if (state.heap_frozen) host::ns("gc").attr("freeze")();
    frame_loop(state);
}

// What the run found at its start and gives back on every way out.
struct Found {
    py::object auto_persist;                // the auto-persist field's value
    std::optional<FoundTerminal> terminal;  // standard input's terminal and its attributes
};

// Give back what the run took: leave the alternate screen when the run is on
// it, put the terminal's attributes back as the run found them (whatever a
// key read or a line prompt left), and give the auto-persist field its old
// value. Each is done whatever the one before it did; the first failure goes
// on once all are done. A run that ends at the save step's file-name prompt
// is on the normal screen already: leaving the alternate screen again would
// move the cursor back to where it was when the run started, and what
// follows would be written over the prompt. The cursor is on the prompt's
// line there, so what follows starts on the next one.
void final_step(const RunState &state, const Found &found, RunSignals &signals) {
    // A signal from here on is only recorded: it cannot cut the restoring
    // short.
    signals.hold();
    std::exception_ptr failure;
    auto give_back = [&failure](auto &&part) {
        try {
            part();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    give_back([&] {
        if (state.screen == RunState::Screen::alternate)
            exit_alternate_screen();
        else if (state.screen == RunState::Screen::prompt)
            host::write_stdout(py::str("\n"));
    });
    // Once what was just written has been sent.
    give_back([&] {
        if (found.terminal) put_back(*found.terminal);
    });
    give_back([&] { config_attributes()[kAutoPersist] = found.auto_persist; });
    give_back([&] {
        if (state.heap_frozen) host::ns("gc").attr("unfreeze")();
    });
    if (failure) std::rethrow_exception(failure);
}

// The protected region and its final step, which runs on every way out. A
// keyboard interrupt anywhere in the region (Ctrl-C, or a termination signal
// while the run holds the terminal) means quit.
void run_and_restore(RunState &state, const Found &found, RunSignals &signals) {
    try {
        freeze_heap(state);
        signals.install();
        enter_alternate_screen();
        state.screen = RunState::Screen::alternate;
        run_protected(state);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            try {
                final_step(state, found, signals);
            } catch (py::error_already_set &later) {
                // Leaving the screen failed too (the terminal is gone): that
                // error goes on with the run's own error as its context, as
                // a failing finally block does, so the cause is not lost.
                PyException_SetContext(later.value().ptr(), e.value().inc_ref().ptr());
                throw;
            }
            throw;
        }
        state.quit_requested = true;
    } catch (...) {
        final_step(state, found, signals);
        throw;
    }
    final_step(state, found, signals);
}

// The host's line editing (arrow keys, Home, End, Backspace) for the run's
// line prompts, where the platform has it: loading it is what makes input()
// edit its line in a terminal. Tried once, when a prompt first runs.
void load_line_editing() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    try {
        py::module_::import("readline");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace

py::object read_line(const char *prompt) {
    load_line_editing();
    return py::module_::import("builtins").attr("input")(prompt);
}

bool is_save_key(const py::str &key) { return host::text_is(py::str(key.attr("lower")()), "s"); }

bool has_unset_entries(const RunState &state) {
    if (state.entry_table) return unset_module_count(*state.entry_table, state.modes) > 0;
    return host::len(unset_module_entries(state.entries, state.resolved)) > 0;
}

py::object modes_of_entry(const RunState &state, Py_ssize_t position) {
    if (!state.entry_table) return state.resolved;
    py::dict one;
    const size_t at = static_cast<size_t>(position);
    one[state.entry_table->rows()[at].id] = frame_record(*state.entry_table, state.modes, at);
    return std::move(one);
}

py::object _move(py::object index, py::object delta, py::object length) {
    py::int_ zero(0);
    if (length <= zero) return zero;
    py::object moved = index + delta;
    py::object last = length - py::int_(1);
    py::object result = moved < last ? moved : last;
    if (result < zero) return zero;
    return result;
}

py::object set_ramulation_targets(py::object model) {
    require_interactive_session();
    // NO_COLOR as the run finds it decides every frame of the run.
    ColourChoice colours;

    Found found;
    found.terminal = find_standard_input_terminal();
    py::object attributes = config_attributes();
    found.auto_persist = attributes.attr("get")(kAutoPersist, true);
    attributes[kAutoPersist] = false;

    RunState state;
    state.model = model;
    RunSignals signals;
    state.signals = &signals;
    try {
        run_and_restore(state, found, signals);
    } catch (py::error_already_set &e) {
        mark_saved(state, e.value());
        // The terminal is back; a termination signal that arrived still ends
        // the process, whatever error the run ended with.
        signals.finish(&e);
        throw;
    } catch (...) {
        signals.finish();
        throw;
    }
    // A cancel leaves the configuration as unconfirmed as it found it, even
    // where the save as default had confirmed it before its prompt.
    if (state.quit_requested && state.confirmation_found)
        host::nvc().attr("set_configuration_confirmed")(*state.confirmation_found);
    // A termination is not the user's cancel: the process ends as the signal
    // ends it, without the cancellation lines. Only when a host's own handler
    // returns does the run end as a quit does.
    try {
        signals.finish();
    } catch (py::error_already_set &e) {
        mark_saved(state, e.value());  // a host's SIGINT handler raised after the save
        throw;
    }

    if (state.quit_requested) {
        host::print_line(py::str("Configuration cancelled \u2014 training did not start."));
        host::print_line(
            py::str("Re-run to configure again, or set configuration_confirmed=True "
                    "(GNR.nvc.set_configuration_confirmed(True)) to skip this screen."));
        // The interpreter's own exit, through the module's binding of sys.
        host::ns("sys").attr("exit")(0);
    }
    // A Ctrl-C that was held while the save was written or the terminal put
    // back: the configuration is saved and confirmed, and the host is
    // interrupted where it called the run, not told of a cancel.
    if (signals.interrupted()) raise_interrupt_after_save(state);
    return py::none();
}

}  // namespace rai::cfg
