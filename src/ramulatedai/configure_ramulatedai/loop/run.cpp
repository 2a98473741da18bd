#include "run.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include "../../_py/output.h"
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
#include "../terminal/keys.h"
#include "../terminal/output.h"
#include "../terminal/overlays.h"
#include "../terminal/run_screen.h"
#include "../terminal/screen.h"
#include "../terminal/session.h"
#include "../terminal/style.h"
#include "../terminal/targets_screen.h"
#include "../terminal/wrap.h"
#include "guard.h"
#include "key_feed.h"
#include "line_edit.h"
#include "list_editor.h"
#include "scalar_editor.h"
#include "search_field.h"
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
py::object config_attributes() { return python::nvc().attr("__dict__"); }

// One key from the module's key reader, looked up at each read so that a
// rebinding of the reader is seen.
py::str read_key(int &empty_run) {
    py::object key = python::ns("read_single_key")();
    if (!python::is_str(key)) python::raise(PyExc_TypeError, "read_single_key() must return a str");
    py::str text = py::reinterpret_borrow<py::str>(key);
    if (python::len(text) != 0) {
        empty_run = 0;
    } else if (++empty_run >= kEmptyKeysBeforeEndOfInput) {
        python::raise(PyExc_EOFError, "standard input stays at end of input: no key arrived in " +
                                          std::to_string(kEmptyKeysBeforeEndOfInput) +
                                          " reads in a row, so the configuration run was ended");
    }
    return text;
}

// The status line, wrapped to the width. Its messages name ids, types and
// values of the model and the config files: outside text.
void append_status_line(const RunState &state, Chrome &footer, Py_ssize_t columns) {
    if (python::len(state.status_message) == 0) return;
    const Style accent = Style::colour(python::ns("COLOR_ACCENT"));
    Styled line("  ");
    line.add(Styled::outside(state.status_message));
    add_wrapped(footer, line.in_style(accent), columns, 2, shed_last::wrapped_rest);
}

// Smaller than this, no screen has room for what it must show.
constexpr Py_ssize_t kLeastColumns = 20;
constexpr Py_ssize_t kLeastLines = 7;

StyledRows too_small_frame(const FrameSize &size) {
    StyledRows rows{cut_to(Styled("Window too small"), size.columns)};
    if (size.lines > 1)
        rows.push_back(cut_to(
            Styled(("(" + std::to_string(size.columns) + "\u00d7" + std::to_string(size.lines) + "; needs " +
                    std::to_string(kLeastColumns) + "\u00d7" + std::to_string(kLeastLines) + ")")
                       .c_str()),
            size.columns));
    return rows;
}

// A frame is drawn, or only laid out: laying it out leaves in the state all
// that drawing it would (the cursor kept to the rows, the start of every
// window and the rows a page moves), without making its lines.
enum class FramePass { drawn, laid_out };

// A Targets body whose lines are fitted to the width, for a window laid out
// without its lines.
class CountedBody : public BodyRows {
  public:
    explicit CountedBody(Py_ssize_t lines) : lines_(lines) {}
    Py_ssize_t total() override { return lines_; }
    Py_ssize_t rows(Py_ssize_t, Py_ssize_t) override { return 1; }

  private:
    Py_ssize_t lines_;
};

bool same_text(const py::object &a, const py::object &b) {
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// What the chrome of a Targets frame without the box and the search field
// is made of, but for the rule's row count, which changes its text only.
RunState::TargetsChrome targets_chrome_of(RunState &state, TargetsFrameSource &source,
                                          const FrameSize &size) {
    RunState::TargetsChrome chrome;
    chrome.columns = size.columns;
    chrome.lines = size.lines;
    chrome.body_lines = source.line_count();
    chrome.unset = source.unset_count();
    chrome.type_rules = source.type_rule_count();
    chrome.budget = source.budget_text();
    chrome.status = state.status_message;
    chrome.filter = filter_line(state);
    chrome.detail = selected_row_detail(source, state.target_selected_index, size.columns);
    return chrome;
}

bool same_chrome(const RunState::TargetsChrome &a, const RunState::TargetsChrome &b) {
    return a.columns == b.columns && a.lines == b.lines && a.body_lines == b.body_lines &&
           a.unset == b.unset && a.type_rules == b.type_rules && same_text(a.budget, b.budget) &&
           same_text(a.status, b.status) && same_text(a.filter, b.filter) && a.detail == b.detail;
}

StyledRows targets_frame(RunState &state, const FrameSize &size, FramePass pass) {
    state.target_selected_index = move_cursor(state.target_selected_index, 0, state.view.rows());
    // The rows are built as the composer reaches them: the same screen as
    // composing every line of render_targets_lines, without building the
    // rows that lie outside the window.
    std::unique_ptr<TargetsFrameSource> source = frame_source(state);
    const bool box_open = state.overlay == Overlay::typerules;
    std::optional<RunState::TargetsChrome> chrome;
    if (!box_open && !state.search.typing) {
        chrome = targets_chrome_of(state, *source, size);
        // A key of a burst that leaves the chrome as it was moves the window
        // as the last frame's chrome has it, without making that chrome.
        if (pass == FramePass::laid_out && state.targets_chrome &&
            same_chrome(*chrome, *state.targets_chrome)) {
            const Py_ssize_t selected = state.target_selected_index;
            py::object focus = py::make_tuple(0, 1);
            if (selected >= 0 && selected < source->row_count()) {
                const Py_ssize_t first = source->first_line(selected);
                focus = py::make_tuple(first, first + source->row_lines(selected));
            }
            CountedBody body(chrome->body_lines);
            state.target_window_start =
                place_window(body, state.targets_chrome->chrome_rows, state.target_window_start, focus, size)
                    .start;
            return StyledRows();
        }
    }
    TargetsScreen screen = render_targets_screen(*source, state.target_selected_index, size, box_open);
    if (state.filter != TargetFilter::every) {
        // The filter's line stands in the legend's place, and stays as long
        // as the summary does.
        screen.header.lines[2] =
            cut_to(Styled::ours(filter_line(state), Style::colour(python::ns("COLOR_ACCENT"))), size.columns);
        screen.header.shed[2] = shed_last::summary;
    }
    // While a pattern is typed, its field stands where the status line does.
    if (state.search.typing)
        screen.footer.add(search_field_line(state.search, size.columns));
    else
        append_status_line(state, screen.footer, size.columns);
    const Py_ssize_t body_lines = screen.body->total();
    // The smallest box: its top, one rule, its bottom and its hint.
    constexpr Py_ssize_t kLeastBox = 4;
    shed_chrome(screen.header, screen.footer, size.lines - (box_open ? kLeastBox : 0), body_lines);
    if (box_open) {
        // The box belongs to the header, so it never scrolls away with the
        // body; its rules scroll in it when the window is short, and the
        // body keeps a line with its marks.
        const Py_ssize_t chrome =
            static_cast<Py_ssize_t>(screen.header.lines.size() + screen.footer.lines.size());
        const Py_ssize_t body_least = std::min<Py_ssize_t>(body_lines, 1) + (body_lines > 1 ? 2 : 0);
        const Py_ssize_t room = size.lines - chrome - body_least;
        py::object rules = pass_type_rules(state);
        const Py_ssize_t count = python::len(rules);
        state.box_selected_index = move_cursor(state.box_selected_index, 0, count);
        StyledRows box = type_rules_box(rules, size.columns, std::max(kLeastBox, room - 2),
                                        state.box_window_start, &state.box_page, state.box_selected_index);
        const bool spaced = static_cast<Py_ssize_t>(box.size()) + 2 <= room;
        if (spaced) screen.header.add(Styled());
        for (Styled &line : box) screen.header.add(std::move(line));
        if (spaced) screen.header.add(Styled());
    }
    if (chrome) {
        chrome->chrome_rows = chrome_rows(screen.header.lines, screen.footer.lines, size.columns);
        state.targets_chrome = std::move(chrome);
    }
    Composed composed =
        compose_lines(screen.header.lines, *screen.body, screen.footer.lines, state.target_window_start,
                      screen.focus, size, pass == FramePass::drawn);
    state.target_window_start = composed.window_start;
    return std::move(composed.lines);
}

StyledRows run_settings_frame(RunState &state, const FrameSize &size, FramePass pass) {
    py::object items = build_run_items(state.expanded_buckets);
    Py_ssize_t n = python::len(items);
    state.run_selected_index = move_cursor(state.run_selected_index, 0, n);
    RunSettingsScreen screen =
        render_run_settings_screen(items, state.run_selected_index, state.describe_name, size.columns);
    append_status_line(state, screen.footer, size.columns);
    shed_chrome(screen.header, screen.footer, size.lines, static_cast<Py_ssize_t>(screen.body.size()));
    FittedBody body(std::move(screen.body));
    Composed composed = compose_lines(screen.header.lines, body, screen.footer.lines, state.run_window_start,
                                      screen.focus, size, pass == FramePass::drawn);
    state.run_window_start = composed.window_start;
    return std::move(composed.lines);
}

// The open overlay that replaces the screen, laid out for the window.
StyledRows overlay_rows(RunState &state, OverlayParts parts, const FrameSize &size) {
    return overlay_frame(parts, state.overlay_window_start, size, &state.overlay_page);
}

StyledRows help_frame(RunState &state, const FrameSize &size) {
    return overlay_rows(state, help_overlay_parts(), size);
}

StyledRows legend_frame(RunState &state, const FrameSize &size) {
    return overlay_rows(state, legend_overlay_parts(Legend::frame), size);
}

StyledRows quit_frame(RunState &state, const FrameSize &size) {
    return overlay_rows(state, quit_overlay_parts(), size);
}

StyledRows save_frame(RunState &state, const FrameSize &size) {
    // The overlay names the first few modules without a mode.
    const TableModes &modes = *state.modes;
    SaveLayout layout;
    layout.asks_file_name = save_asks_file_name();
    layout.columns = size.columns;
    std::vector<std::pair<py::object, py::object>> unset;
    for (Py_ssize_t at = modes.next_needing(0);
         at >= 0 && static_cast<Py_ssize_t>(unset.size()) < layout.listed;
         at = modes.next_needing(static_cast<size_t>(at) + 1))
        unset.emplace_back(state.table->row(static_cast<size_t>(at)).id,
                           state.table->type_name(static_cast<size_t>(at)));
    layout.listed = static_cast<Py_ssize_t>(unset.size());
    // A short window lists fewer of the modules without a mode, so that the
    // warning and the choices are seen together.
    py::int_ selected(state.save_selected_index);
    py::object path = _config_target_path();
    OverlayParts parts = save_overlay_parts(modes.unset_count(), unset, selected, path, layout);
    while (layout.listed > 1 && !overlay_fits(parts, size)) {
        --layout.listed;
        parts = save_overlay_parts(modes.unset_count(), unset, selected, path, layout);
    }
    return overlay_rows(state, std::move(parts), size);
}

StyledRows overrides_frame(RunState &state, const FrameSize &size) {
    return overlay_rows(
        state,
        overrides_overlay_parts(state.overrides_scope, py::int_(state.overrides_selected_index),
                                state.module_settings_overrides, state.existing_module_settings,
                                state.describe_name, size.columns),
        size);
}

// Each overlay's frame and keys, in the order of Overlay. An overlay
// without a frame of its own is drawn on the active screen (the type-rules
// box, under the Targets header); with no overlay open the global keys and
// the active screen's take the key. Over an overlay that changes rules or
// overrides, the edit keys act before its own, as on the screens.
struct OverlayHandling {
    StyledRows (*frame)(RunState &, const FrameSize &);
    void (*keys)(RunState &, const py::str &);
    bool edits;
};
constexpr OverlayHandling kOverlays[] = {
    {nullptr, nullptr, false},                      // none
    {help_frame, handle_help_key, false},           // help
    {legend_frame, handle_legend_key, false},       // legend
    {quit_frame, handle_quit_key, false},           // quit
    {nullptr, handle_type_rules_key, true},         // typerules
    {save_frame, handle_save_key, false},           // save
    {overrides_frame, handle_overrides_key, true},  // overrides
};
static_assert(std::size(kOverlays) == static_cast<size_t>(Overlay::overrides) + 1, "one row per overlay");

const OverlayHandling &handling_of(Overlay overlay) { return kOverlays[static_cast<size_t>(overlay)]; }

// The rows of this pass's frame: an overlay, or the active screen. An
// overlay is laid out by building it, which costs what its few lines cost.
StyledRows frame_rows(RunState &state, const FrameSize &size, FramePass pass) {
    if (state.overlay != state.overlay_drawn) {
        state.overlay_window_start = 0;
        state.box_window_start = 0;
        state.overlay_drawn = state.overlay;
    }
    if (size.columns < kLeastColumns || size.lines < kLeastLines) return too_small_frame(size);
    if (auto frame = handling_of(state.overlay).frame) return frame(state, size);
    if (state.active_screen == "targets") return targets_frame(state, size, pass);
    return run_settings_frame(state, size, pass);
}

void dispatch(RunState &state, const py::str &key) {
    // The search field opens only on the Targets screen without an overlay.
    if (state.search.typing) {
        handle_search_key(state, key);
    } else if (state.match_prompt.open) {
        handle_match_prompt_key(state, key);
    } else if (const OverlayHandling &open = handling_of(state.overlay); open.keys != nullptr) {
        if (!(open.edits && handle_edit_key(state, key))) open.keys(state, key);
    } else if (!handle_global_key(state, key)) {
        state.status_message = py::str("");
        if (state.active_screen == "targets")
            handle_targets_key(state, key);
        else
            handle_run_settings_key(state, key);
    }
}

// For a key that follows in a burst: the same, unless the selection lists
// are as the last refresh left them, when it would change nothing.
void refresh_modes_for_burst(RunState &state, std::optional<SelectionCopy> &lists_refreshed) {
    if (lists_refreshed && SelectionCopy().same_as(*lists_refreshed)) return;
    refresh_modes(state);
    lists_refreshed.emplace();
}

// The open inline editor's state, or none.
py::object *open_editor(RunState &state) {
    if (!python::is_none(state.scalar_editor_state)) return &state.scalar_editor_state;
    if (!python::is_none(state.list_editor_state)) return &state.list_editor_state;
    return nullptr;
}

// The current frame, sized for the window as it is now: drawn over the one
// before it, or only laid out. An open inline editor draws its own, which
// keeps nothing from one frame to the next, so it has nothing to lay out.
void pass_frame(RunState &state, FramePass pass) {
    if (py::object *editor = open_editor(state)) {
        if (pass == FramePass::drawn) _render_editor_frame(*editor);
        return;
    }
    const FrameSize size = frame_size();
    StyledRows rows = frame_rows(state, size, pass);
    if (pass == FramePass::drawn) write_frame(rows, size);
}

// An editor's EditorResult: its message replaces the status line, and a
// done editor closes.
void take_editor_result(RunState &state, py::object *editor, const py::object &result) {
    py::tuple pair = py::reinterpret_borrow<py::object>(result);
    bool done = python::truth(pair[0]);
    state.status_message = py::str(pair[1]);
    if (!done) return;
    *editor = py::none();
    editor_closed(state);
}

// The key goes to exactly one handler: an open inline editor, whose message
// replaces the status line on every key, or the dispatch.
void act_on_key(RunState &state, const py::str &key) {
    py::object *editor = open_editor(state);
    if (editor == nullptr) {
        dispatch(state, key);
        return;
    }
    py::object editor_state = *editor;
    const bool scalar = editor == &state.scalar_editor_state;
    py::object result = scalar ? _handle_scalar_editor(editor_state, key, state.module_settings_overrides)
                               : _handle_list_editor(editor_state, key, state.module_settings_overrides);
    take_editor_result(state, editor, result);
}

// Characters typed into an open editor one after the other within a burst
// (a paste), held until a key of another kind or the burst's end and then
// typed in one step. That leaves what the keys one by one would: such a
// character only edits the text, its frame keeps nothing, and it changes no
// rule, so no frame or mode between two of them differs.
class TypedRun {
  public:
    explicit TypedRun(RunState &state) : state_(state) {}
    TypedRun(const TypedRun &) = delete;
    TypedRun &operator=(const TypedRun &) = delete;

    bool empty() const { return text_.empty(); }

    // Holds `key` when it is a character the open editor takes as text.
    bool hold(const py::str &key) {
        if (!is_typed_character(key)) return false;
        if (text_.empty()) {
            py::object *editor = open_editor(state_);
            if (editor == nullptr || !takes_typed_text(*editor)) return false;
        }
        text_.push_back(PyUnicode_READ_CHAR(key.ptr(), 0));
        return true;
    }

    // Types what is held.
    void type() {
        if (text_.empty()) return;
        py::str run = str_of(text_);
        text_.clear();
        py::object *editor = open_editor(state_);
        take_editor_result(state_, editor, type_into_editor(*editor, run));
    }

  private:
    RunState &state_;
    std::u32string text_;
};

const char kPasteWithoutField[] = "paste ignored: no text field is open";
const char kPasteWithoutEntry[] = "paste ignored: no entry is being typed (Enter starts typing one)";

// Pasted text goes, as text, into the open search field or editor, whole:
// nothing of it acts as a key. Where no field takes text, it does nothing
// and says so.
void act_on_paste(RunState &state, const py::str &text) {
    if (py::object *editor = open_editor(state)) {
        py::object result = takes_typed_text(*editor)
                                ? type_into_editor(*editor, text)
                                : editor_result(*editor, false, py::str(kPasteWithoutEntry));
        take_editor_result(state, editor, result);
    } else if (state.search.typing) {
        type_into_search(state, text);
    } else {
        cancel_match_prompt(state);
        state.status_message = py::str(kPasteWithoutField);
    }
}

void act_on(RunState &state, const TypedInput &input) {
    if (input.pasted)
        act_on_paste(state, input.text);
    else
        act_on_key(state, input.text);
}

// Give the terminal back as a quit does, stop the process, and take the
// terminal again once it goes on (the frame is then drawn anew). Where the
// kernel would not stop it, nothing changes.
void suspend(RunState &state) {
    if (!state.signals->can_stop()) return;
    state.session->leave_ui();
    state.signals->stop_process();
    state.signals->take_continue();
    state.session->enter_ui();
}

// Does the run wait for keys itself? With the module's own reader on the
// terminal it holds; a reader bound in its place does its own waiting.
bool waits_for_keys(const RunState &state) {
    return state.session->has_terminal() && is_module_key_reader(python::ns("read_single_key"));
}

// Ctrl-Z, which the UI's mode delivers as a key.
bool is_suspend_key(const py::str &key) { return python::text_is(key, "\x1a"); }

// The reader's next key, or nothing when the frame is to be drawn anew
// first: the window's size changed, or the run took the terminal back after
// a stop. The wait for a key also wakes for a signal, whose handler runs
// here. A caller that has just seen a key waiting says so, which spares a
// look.
std::optional<py::str> reader_key(RunState &state, int &empty_run, bool seen_waiting, bool in_paste) {
    TerminalSession &session = *state.session;
    RunSignals &signals = *state.signals;
    while (true) {
        if (signals.take_stop_request()) {
            suspend(state);
            return std::nullopt;
        }
        if (signals.take_continue()) {
            // Stopped from outside the run (SIGSTOP): the shell has had the
            // terminal meanwhile.
            session.enter_ui();
            return std::nullopt;
        }
        if (signals.take_resize()) {
            // A terminal may redraw or clear what it shows as it resizes.
            forget_last_frame();
            return std::nullopt;
        }
        if (in_paste && waits_for_keys(state)) {
            // A Ctrl-C among the bytes of a paste is pasted text.
            const PastedByte next = session.pasted_byte();
            if (next == PastedByte::interrupt_taken) continue;
            if (next == PastedByte::waiting) break;
        }
        if (seen_waiting || !waits_for_keys(state) || session.key_waiting() ||
            session.wait_for_key(signals.wake_descriptor()))
            break;
        signals.take_wake_ups();
    }
    return read_key(empty_run);
}

// The keys as typed, and pastes, from the run's key reader.
KeyFeed key_feed(RunState &state, int &empty_run) {
    return KeyFeed(
        [&state, &empty_run](bool seen_waiting, bool in_paste) {
            return reader_key(state, empty_run, seen_waiting, in_paste);
        },
        [&state] { return waits_for_keys(state) && state.session->key_waiting(); });
}

// The next key as typed, or paste, or nothing when the frame is to be drawn
// anew first. Ctrl-Z typed (not pasted) stops the run.
std::optional<TypedInput> next_key(RunState &state, KeyFeed &feed, bool seen_waiting = false) {
    std::optional<TypedInput> input = feed.next(seen_waiting);
    if (input && !input->pasted && state.session->has_terminal() && is_suspend_key(input->text)) {
        suspend(state);
        return std::nullopt;
    }
    return input;
}

bool run_over(const RunState &state) { return state.saved || state.quit_requested; }

// Keys that wait already act, in order, before the next frame is drawn: a
// burst draws one frame. The frame of each key that the burst passes over is
// laid out, so that the burst ends on the state, and the frame, that the
// same keys one by one leave.
void take_waiting_keys(RunState &state, KeyFeed &feed) {
    std::optional<SelectionCopy> lists_refreshed;
    TypedRun typed(state);
    while (!run_over(state) && waits_for_keys(state)) {
        // The keys of a key read already come first.
        const bool seen_waiting = !feed.has_keys_ahead();
        if (seen_waiting && !state.session->key_waiting()) break;
        if (typed.empty()) {
            refresh_modes_for_burst(state, lists_refreshed);
            pass_frame(state, FramePass::laid_out);
        }
        std::optional<TypedInput> input = next_key(state, feed, seen_waiting);
        if (!input) break;
        if (!input->pasted && typed.hold(input->text)) continue;
        typed.type();
        act_on(state, *input);
    }
    typed.type();
}

void frame_loop(RunState &state) {
    int empty_run = 0;
    KeyFeed feed = key_feed(state, empty_run);
    while (!run_over(state)) {
        refresh_modes(state);
        pass_frame(state, FramePass::drawn);
        std::optional<TypedInput> input = next_key(state, feed);
        if (!input) continue;
        act_on(state, *input);
        take_waiting_keys(state, feed);
    }
}

// While a key waits, no collection is to walk the model's objects (which
// cannot change while the run holds the thread): the heap is frozen for the
// run. A host that keeps frozen objects of its own has chosen what stays
// out of collections, and unfreezing at the end would undo that choice, so
// its heap is left as it is.
void freeze_heap(RunState &state) {
    py::object gc = python::ns("gc");
    if (python::truth(gc.attr("get_freeze_count")())) return;
    gc.attr("freeze")();
    state.heap_frozen = true;
}

// The protected region after the terminal is taken: entries, the short road
// of a model without submodules, or the frame loop.
void run_protected(RunState &state) {
    normalize_selection_conflicts();
    state.table = std::make_unique<EntryTable>(state.model);
    if (state.table->size() == 0) {
        // The model's printed form, its own line ends kept.
        python::print_line(state.model);
        read_line(state, "Press Enter to confirm ramulation targets...");
        python::nvc().attr("set_configuration_confirmed")(true);
        return;
    }
    state.existing_module_settings = load_existing_module_settings();
    state.modes = std::make_unique<TableModes>(*state.table);
    state.view.attach(*state.table);
    // Read with the entries, before the first frame, so that no key waits
    // for it.
    state.search_index_data = std::make_unique<SearchIndex>(*state.table);
    // What the run has built for its length joins the frozen heap too.
    if (state.heap_frozen) python::ns("gc").attr("freeze")();
    frame_loop(state);
}

// Give back what the run took: the terminal as the run found it (whatever a
// key read or a line read left), and the auto-persist field's old value.
// Each is done whatever the one before it did; the first failure goes on
// once both are done.
void final_step(const RunState &state, const py::object &auto_persist_found, RunSignals &signals) {
    // A signal from here on is only recorded: it cannot cut the restoring
    // short.
    signals.hold();
    TerminalSession *session = state.session;
    signals.signal_keys_back([session] { session->give_screen_back_again(); });
    std::exception_ptr failure;
    try {
        state.session->leave_ui();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        config_attributes()[kAutoPersist] = auto_persist_found;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        if (state.heap_frozen) python::ns("gc").attr("unfreeze")();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// The protected region and its final step, which runs on every way out. A
// keyboard interrupt anywhere in the region (Ctrl-C, or a termination signal
// while the run holds the terminal) means quit.
void run_and_restore(RunState &state, const py::object &auto_persist_found, RunSignals &signals) {
    try {
        freeze_heap(state);
        signals.install();
        state.session->enter_ui();
        run_protected(state);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            try {
                final_step(state, auto_persist_found, signals);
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
        final_step(state, auto_persist_found, signals);
        throw;
    }
    final_step(state, auto_persist_found, signals);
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

py::object read_line(RunState &state, const char *prompt) {
    load_line_editing();
    py::str prompt_text(prompt);
    TerminalSession &session = *state.session;
    RunSignals &signals = *state.signals;
    // Ctrl-Z at a line read stops at once, as at any shell line.
    if (signals.can_stop())
        signals.stop_at_once_with(
            [&] { session.stop_at_line(prompt_text, [&] { signals.stop_process(); }); });
    struct StopsRecorded {
        RunSignals &signals;
        ~StopsRecorded() { signals.stop_at_once_with(nullptr); }
    } recorded_after{signals};
    return session.read_line_in_line_mode(
        [&] { return py::module_::import("builtins").attr("input")(prompt_text); });
}

void refresh_modes(RunState &state) {
    // Every pass begins anew from the configuration object: the selection
    // lists are normalised and read once, as normalisation leaves them; the
    // modes are worked out again for what their change reaches.
    state.modes->update(normalized_selection());
    if (state.filter != TargetFilter::every) refilter(state);
}

bool is_save_key(const py::str &key) { return python::text_is(py::str(key.attr("lower")()), "s"); }

py::object pass_type_rules(const RunState &state) { return state.modes->type_rules(); }

bool has_unset_entries(const RunState &state) { return state.modes->unset_count() > 0; }

py::object _move(py::object index, py::object delta, py::object length) {
    return py::int_(move_cursor(whole_number(index), whole_number(delta), whole_number(length)));
}

py::object set_ramulation_targets(py::object model) {
    require_interactive_session();
    // NO_COLOR as the run finds it decides every frame of the run.
    ColourChoice colours;

    TerminalSession session;
    py::object attributes = config_attributes();
    py::object auto_persist_found = attributes.attr("get")(kAutoPersist, true);
    attributes[kAutoPersist] = false;

    RunState state;
    state.model = model;
    RunSignals signals;
    state.signals = &signals;
    state.session = &session;
    try {
        run_and_restore(state, auto_persist_found, signals);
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
        python::nvc().attr("set_configuration_confirmed")(*state.confirmation_found);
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
        python::print_line(py::str("Configuration cancelled \u2014 training did not start."));
        python::print_line(
            py::str("Re-run to configure again, or set configuration_confirmed=True "
                    "(GNR.nvc.set_configuration_confirmed(True)) to skip this screen."));
        // The interpreter's own exit, through the module's binding of sys.
        python::ns("sys").attr("exit")(0);
    }
    // A Ctrl-C that was held while the save was written or the terminal put
    // back: the configuration is saved and confirmed, and the host is
    // interrupted where it called the run, not told of a cancel.
    if (signals.interrupted()) raise_interrupt_after_save(state);
    return py::none();
}

}  // namespace rai::cfg
