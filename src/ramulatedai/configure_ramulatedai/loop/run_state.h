// The run state of one configuration run: the locals of
// set_ramulation_targets that every key handler shares, and the handlers'
// entry points. Host values stay host objects; indices and flags are C++.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "../../_py/py.h"
#include "../targets/search.h"
#include "../targets/tables.h"
#include "../terminal/styled.h"
#include "filter.h"
#include "history.h"
#include "match_rules.h"
#include "view.h"

namespace rai::cfg {

namespace py = pybind11;

class RunSignals;
class TerminalSession;

// The overlay open over the screens. Each has its frame and its keys in the
// one table of run.cpp.
enum class Overlay { none, help, legend, quit, typerules, save, overrides };

struct RunState {
    py::object model;
    // The run's signal handling, which the save step holds while it writes.
    RunSignals *signals = nullptr;
    // The run's terminal, which the save step's file-name prompt gives back
    // for its line and takes again.
    TerminalSession *session = nullptr;

    bool quit_requested = false;
    // Set by a save choice that confirmed the configuration: the loop ends
    // and the call returns.
    bool saved = false;
    // What the files hold once the save has returned (None before), told
    // with an error that comes after it.
    py::object saved_words = py::none();
    std::string active_screen = "targets";  // "targets" or "run"
    Overlay overlay = Overlay::none;
    py::str status_message = py::str("");

    Py_ssize_t target_selected_index = 0;
    Py_ssize_t target_window_start = 0;
    // The rows the chrome of the last Targets frame without the type-rules
    // box or the search field took, and what that chrome was made of: a
    // frame only laid out over the same chrome needs no chrome.
    struct TargetsChrome {
        Py_ssize_t columns = -1, lines = -1, body_lines = -1, unset = -1, type_rules = -1;
        py::object budget, status, filter;
        std::optional<Styled> detail;
        Py_ssize_t chrome_rows = 0;
    };
    std::optional<TargetsChrome> targets_chrome;
    TargetView view;  // the folds and the expansion of replaced roots
    SearchState search;
    MatchPrompt match_prompt;
    // What the Targets screen shows, and how many modules the filter keeps.
    TargetFilter filter = TargetFilter::every;
    Py_ssize_t filter_count = 0;
    FilterKeeps filter_keeps;

    Py_ssize_t run_selected_index = 0;
    Py_ssize_t run_window_start = 0;
    py::dict expanded_buckets;  // bucket name -> flag

    py::str describe_name = py::str("");
    // The OverrideScope dict the Overrides overlay edits (None while it is
    // closed), and the row of its setting under the pointer.
    py::object overrides_scope = py::none();
    Py_ssize_t overrides_selected_index = 0;

    py::dict module_settings_overrides;
    py::object existing_module_settings = py::dict();

    // What `u` takes back and Ctrl-R puts back.
    EditHistory history;

    Py_ssize_t save_selected_index = 0;

    // The view of the open overlay: the first line of its scrolling part
    // and the rows a page moves (as the last frame showed them), and the
    // same for the rules of the type-rules box. The overlay they belong to
    // is the one the last frame drew: another one starts at its top.
    Py_ssize_t overlay_window_start = 0;
    Py_ssize_t overlay_page = 1;
    Py_ssize_t box_window_start = 0;
    Py_ssize_t box_page = 1;
    // The rule under the type-rules box's cursor.
    Py_ssize_t box_selected_index = 0;
    Overlay overlay_drawn = Overlay::none;
    // The confirmed flag as the save as default found it before confirming:
    // a cancel afterwards (at its file-name prompt) gives it back.
    std::optional<py::object> confirmation_found;

    py::object scalar_editor_state = py::none();
    py::object list_editor_state = py::none();

    // The entries, read once for the run with their modules' own
    // parameters, and their modes as the selection lists last stood.
    std::unique_ptr<EntryTable> table;
    std::unique_ptr<TableModes> modes;
    // The ids and type names of the entries as the search finds them.
    std::unique_ptr<SearchIndex> search_index_data;
    SearchIndex &search_index() const { return *search_index_data; }

    // The run froze the interpreter's heap and unfreezes it at its end.
    bool heap_frozen = false;
};

// The cursor clamp of every list in the run: the new index for a move of
// `delta` rows in a list of `length` rows; stops at both ends, never wraps.
inline Py_ssize_t move_cursor(Py_ssize_t index, Py_ssize_t delta, Py_ssize_t length) {
    if (length <= 0) return 0;
    Py_ssize_t moved = index + delta;
    if (moved > length - 1) moved = length - 1;
    return moved < 0 ? 0 : moved;
}

// Whether an entry that owns parameters has no mode in this pass.
bool has_unset_entries(const RunState &state);
// The type rules as this pass has them, as type_rule_entries gives them.
py::object pass_type_rules(const RunState &state);

// Key stages. Each takes the key of this pass. Once the open search field
// has had its turn, run.cpp hands the key to the open overlay's stage (its
// table names one for each overlay, and whether the edit keys come first
// there) or, without an overlay, to the global keys (true when they took
// the key), else to the active screen's.
void handle_type_rules_key(RunState &state, const py::str &key);
void handle_help_key(RunState &state, const py::str &key);
void handle_legend_key(RunState &state, const py::str &key);
void handle_quit_key(RunState &state, const py::str &key);
void handle_save_key(RunState &state, const py::str &key);
void handle_overrides_key(RunState &state, const py::str &key);
bool handle_global_key(RunState &state, const py::str &key);
// The keys of every place where changes are made: the save key, u and
// Ctrl-R (true when it took the key).
bool handle_edit_key(RunState &state, const py::str &key);
void handle_targets_key(RunState &state, const py::str &key);
void handle_run_settings_key(RunState &state, const py::str &key);

// The save step's closure: persists for the chosen option (0: this run
// only, which it also confirms once the files are written; any other: the
// save as default, which the caller has confirmed already).
void finalize_save(RunState &state, Py_ssize_t choice_index);
// Whether the save as default asks for a config file's name first.
bool save_asks_file_name();
// An error after the save (the terminal's, at the end of the run) carries
// what the files hold as its `configuration_saved`; a Ctrl-C held during
// the save is raised so.
void mark_saved(const RunState &state, py::handle error);
[[noreturn]] void raise_interrupt_after_save(const RunState &state);

}  // namespace rai::cfg
