#include "search_keys.h"

#include <algorithm>
#include <string>

#include "../terminal/keys.h"
#include "line_edit.h"

namespace rai::cfg {

namespace {

bool starts_with(const py::str &text, const py::str &start) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), start.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Entries whose id or type name holds the pattern, in tree order. A text
// that holds a pattern holds every pattern that the pattern begins with, so
// only the matches of the longest such pattern found before are looked at.
const std::vector<Py_ssize_t> &matching_entries(RunState &state, const py::str &pattern) {
    static const std::vector<Py_ssize_t> none;
    SearchPattern compiled(pattern);
    if (compiled.empty()) return none;
    auto &chain = state.search.found;
    while (!chain.empty() && !starts_with(pattern, chain.back().first)) chain.pop_back();
    if (!chain.empty() && host::len(chain.back().first) == host::len(pattern)) return chain.back().second;
    const SearchIndex &index = state.view.search_index();
    std::vector<Py_ssize_t> matches;
    auto test = [&](size_t i) {
        if (index.holds(i, compiled)) matches.push_back(static_cast<Py_ssize_t>(i));
    };
    if (chain.empty()) {
        for (size_t i = 0; i < index.size(); ++i) test(i);
    } else {
        for (Py_ssize_t i : chain.back().second) test(static_cast<size_t>(i));
    }
    chain.emplace_back(pattern, std::move(matches));
    return chain.back().second;
}

// "match k of n" for `entry` among `matches`.
void count_place(SearchState &search, const std::vector<Py_ssize_t> &matches, Py_ssize_t entry) {
    auto found = std::lower_bound(matches.begin(), matches.end(), entry);
    search.match_count = static_cast<Py_ssize_t>(matches.size());
    search.match_number = found != matches.end() && *found == entry ? (found - matches.begin()) + 1 : 0;
}

// The cursor, its window and what was shown, as they were when the search
// began.
void give_back_start(RunState &state) {
    SearchState &search = state.search;
    state.view.set_folds(search.start_folds);
    state.expanded_replaced = host::steal(PyDict_Copy(search.start_expanded.ptr()));
    state.target_selected_index = search.start_index;
    state.target_window_start = search.start_window;
}

// The matches among the rows a filter shows: the search goes from row to
// row of the filter. All of them without a filter.
const std::vector<Py_ssize_t> &in_filter(const RunState &state, const std::vector<Py_ssize_t> &matches,
                                         std::vector<Py_ssize_t> &shown) {
    if (!state.view.filtered()) return matches;
    shown.clear();
    for (Py_ssize_t entry : matches)
        if (state.view.filter_mark(entry) != FilterMark::filtered_out) shown.push_back(entry);
    return shown;
}

// After an edit of the pattern: the first match at or after the row where
// the search began, shown from the view as it was then.
void follow_pattern(RunState &state) {
    SearchState &search = state.search;
    give_back_start(state);
    std::vector<Py_ssize_t> shown;
    const std::vector<Py_ssize_t> &matches = in_filter(state, matching_entries(state, search.typed()), shown);
    if (matches.empty()) {
        search.match_number = search.match_count = 0;
        return;
    }
    auto first = std::lower_bound(matches.begin(), matches.end(), search.start_entry);
    Py_ssize_t target = first != matches.end() ? *first : matches.front();
    go_to_entry(state, target);
    count_place(search, matches, target);
}

void close_search(RunState &state) {
    SearchState &search = state.search;
    search.typing = false;
    search.start_expanded = py::dict();
    search.start_folds.clear();
}

// Esc, or Enter on an empty field: the view as the search found it, and
// the pattern kept before it still the one that n and N look for.
void cancel_search(RunState &state) {
    give_back_start(state);
    state.search.match_number = state.search.match_count = 0;
    close_search(state);
}

}  // namespace

py::str no_match_status(const py::str &pattern) { return host::join({py::str("no match for "), pattern}); }

const std::vector<Py_ssize_t> &kept_matches(RunState &state) {
    return matching_entries(state, state.search.kept);
}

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
    search.start_folds = state.view.folds();
    search.start_expanded = host::steal(PyDict_Copy(state.expanded_replaced.ptr()));
}

void handle_search_key(RunState &state, const py::str &key) {
    SearchState &search = state.search;
    if (host::text_is(key, "\x1b")) {
        cancel_search(state);
        return;
    }
    if (key_is(is_enter_key, key)) {
        py::str pattern = search.typed();
        if (host::len(pattern) == 0) {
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
    if (host::len(search.kept) == 0) {
        state.status_message = py::str("no search yet: / searches the ids and type names");
        return;
    }
    std::vector<Py_ssize_t> shown;
    const std::vector<Py_ssize_t> &matches = in_filter(state, matching_entries(state, search.kept), shown);
    if (matches.empty()) {
        state.status_message = no_match_status(search.kept);
        return;
    }
    Py_ssize_t at = cursor_entry(state, state.view.visible(state.expanded_replaced));
    Py_ssize_t target;
    if (forward) {
        auto next = std::upper_bound(matches.begin(), matches.end(), at);
        target = next != matches.end() ? *next : matches.front();
    } else {
        auto next = std::lower_bound(matches.begin(), matches.end(), at);
        target = next != matches.begin() ? *(next - 1) : matches.back();
    }
    go_to_entry(state, target);
    count_place(search, matches, target);
    state.status_message = search.match_status();
}

}  // namespace rai::cfg
