// Rules on every match: with a search pattern kept, `*` offers to set a
// mode, or clear the id rules, on every module the pattern matches, as
// ordinary id rules in the selection lists. A one-line prompt says what each
// choice does and to how many modules; the next key chooses, or cancels.
// Modules that will be restructured, and those inside them, have no id at
// training time: they are left alone and counted apart.
#pragma once

#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

struct RunState;

// The prompt of `*` while it waits for its choice.
struct MatchPrompt {
    bool open = false;
    py::str pattern{""};
    // The matches that take an id rule, in tree order.
    std::vector<Py_ssize_t> targets;
    // The matches left alone: restructured ones, and those inside one.
    Py_ssize_t restructured = 0;
    Py_ssize_t inside_restructured = 0;
};

// `*` on the Targets screen: the prompt for the kept pattern, or why there
// is none.
void open_match_prompt(RunState &state);
// The key that answers the prompt: p ramulates, t tracks, x clears; any
// other key changes nothing.
void handle_match_prompt_key(RunState &state, const py::str &key);
// The prompt goes without a choice (a paste arrived, say).
void cancel_match_prompt(RunState &state);

}  // namespace rai::cfg
