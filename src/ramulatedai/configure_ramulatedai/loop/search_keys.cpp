#include "search_keys.h"

#include <algorithm>
#include <optional>
#include <string>

#include "../terminal/keys.h"
#include "line_edit.h"

namespace rai::cfg {

namespace {

// Entries whose id or type name holds the pattern, in tree order.
const SearchMatches &matching_entries(RunState &state, const py::str &pattern) {
    return state.search_index().matches(pattern);
}

// "match k of n" for `entry` among `matches`.
void count_place(SearchState &search, const SearchMatches &matches, Py_ssize_t entry) {
    const Py_ssize_t before = matches.before(static_cast<size_t>(entry));
    search.match_count = matches.count();
    search.match_number =
        before < matches.count() && matches.at(before) == static_cast<size_t>(entry) ? before + 1 : 0;
}

// The cursor, its window and what was shown, as they were when the search
// began.
void give_back_start(RunState &state) {
    SearchState &search = state.search;
    state.view.take_back(search.start_mark);
    state.target_selected_index = search.start_index;
    state.target_window_start = search.start_window;
}

// The matches among the rows a filter shows: the search goes from row to
// row of the filter. All of them without a filter.
const SearchMatches &in_filter(const RunState &state, const SearchMatches &matches,
                               std::optional<ListedMatches> &shown) {
    if (!state.view.filtered()) return matches;
    std::vector<size_t> kept;
    for (Py_ssize_t k = 0; k < matches.count(); ++k) {
        const size_t entry = matches.at(k);
        if (state.view.filter_mark(static_cast<Py_ssize_t>(entry)) != FilterMark::filtered_out)
            kept.push_back(entry);
    }
    shown.emplace(std::move(kept));
    return *shown;
}

// After an edit of the pattern: the first match at or after the row where
// the search began, shown from the view as it was then.
void follow_pattern(RunState &state) {
    SearchState &search = state.search;
    give_back_start(state);
    std::optional<ListedMatches> shown;
    const SearchMatches &matches = in_filter(state, matching_entries(state, search.typed()), shown);
    if (matches.count() == 0) {
        search.match_number = search.match_count = 0;
        return;
    }
    const Py_ssize_t first =
        search.start_entry < 0 ? 0 : matches.before(static_cast<size_t>(search.start_entry));
    const Py_ssize_t target = static_cast<Py_ssize_t>(matches.at(first < matches.count() ? first : 0));
    go_to_entry(state, target);
    count_place(search, matches, target);
}

void close_search(RunState &state) {
    SearchState &search = state.search;
    search.typing = false;
    state.view.stop_marking();
}

// Esc, or Enter on an empty field: the view as the search found it, and
// the pattern kept before it still the one that n and N look for.
void cancel_search(RunState &state) {
    give_back_start(state);
    state.search.match_number = state.search.match_count = 0;
    close_search(state);
}

}  // namespace

py::str no_match_status(const py::str &pattern) { return python::join({py::str("no match for "), pattern}); }

const SearchMatches &kept_matches(RunState &state) { return matching_entries(state, state.search.kept); }

py::str SearchState::typed() const { return field.text(); }

py::str SearchState::match_status() const {
    return py::str("match " + std::to_string(match_number) + " of " + std::to_string(match_count));
}

void open_search(RunState &state, Py_ssize_t entry) {
    SearchState &search = state.search;
    search.typing = true;
    search.field = LineEdit();
    search.match_number = search.match_count = 0;
    search.start_entry = entry;
    search.start_index = state.target_selected_index;
    search.start_window = state.target_window_start;
    search.start_mark = state.view.mark();
}

void handle_search_key(RunState &state, const py::str &key) {
    SearchState &search = state.search;
    if (python::text_is(key, "\x1b")) {
        cancel_search(state);
        return;
    }
    if (key_is(is_enter_key, key)) {
        py::str pattern = search.typed();
        if (python::len(pattern) == 0) {
            cancel_search(state);
            return;
        }
        search.kept = pattern;
        close_search(state);
        state.status_message = search.match_count > 0 ? search.match_status() : no_match_status(pattern);
        return;
    }
    if (search.field.apply_key(key)) follow_pattern(state);
}

// The cursor follows the pattern as it is once the paste is typed: each
// edit starts again from where the search began, so following every
// character of it in turn ends in the same place.
void type_into_search(RunState &state, const py::str &text) {
    if (state.search.field.type_text(text) > 0) follow_pattern(state);
}

void search_again(RunState &state, bool forward) {
    SearchState &search = state.search;
    if (python::len(search.kept) == 0) {
        state.status_message = py::str("no search yet: / searches the ids and type names");
        return;
    }
    std::optional<ListedMatches> shown;
    const SearchMatches &matches = in_filter(state, matching_entries(state, search.kept), shown);
    const Py_ssize_t count = matches.count();
    if (count == 0) {
        state.status_message = no_match_status(search.kept);
        return;
    }
    const Py_ssize_t at = cursor_entry(state);
    // Matches before the cursor's entry, and up to it.
    const Py_ssize_t before = at < 0 ? 0 : matches.before(static_cast<size_t>(at));
    const Py_ssize_t through = at < 0 ? 0 : matches.before(static_cast<size_t>(at) + 1);
    Py_ssize_t k;
    if (forward)
        k = through < count ? through : 0;
    else
        k = before > 0 ? before - 1 : count - 1;
    const Py_ssize_t target = static_cast<Py_ssize_t>(matches.at(k));
    go_to_entry(state, target);
    count_place(search, matches, target);
    state.status_message = search.match_status();
}

}  // namespace rai::cfg
