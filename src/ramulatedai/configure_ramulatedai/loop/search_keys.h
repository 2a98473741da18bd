// The search of the Targets screen. "/" opens the search field, which then
// takes every key: each edit moves the cursor to the first row, at or after
// the one where the search began, whose id or type name holds the pattern,
// opening what hides it. Esc gives back the cursor and the folds as they
// were; Enter keeps the pattern, which n and N then look for again.
#pragma once

#include "run_state.h"

namespace rai::cfg {

namespace py = pybind11;

// Open the search field on the cursor's row, `entry`.
void open_search(RunState &state, Py_ssize_t entry);
// A key while the search field is open.
void handle_search_key(RunState &state, const py::str &key);
// Pasted text, typed into the open search field at its cursor in one step:
// the same as its characters typed one by one, control characters left out.
void type_into_search(RunState &state, const py::str &text);
// The entries whose id or type name holds the kept pattern, in tree order
// (none without one).
const std::vector<Py_ssize_t> &kept_matches(RunState &state);
// What the status line says when a pattern matches nothing.
py::str no_match_status(const py::str &pattern);
// n (forward) and N (backward): the next match after the cursor's row in
// that direction, wrapping around, with "match k of n" on the status line.
void search_again(RunState &state, bool forward);

}  // namespace rai::cfg
