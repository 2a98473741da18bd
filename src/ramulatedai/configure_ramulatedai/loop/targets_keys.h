// Keys of the Targets screen. The entry point is declared in run_state.h.
#pragma once

#include "run_state.h"

namespace rai::cfg {

// A rule as the status line names it: the mode's verb and what the rule is
// on, the id or, for a type rule, "every " and the type name.
py::str rule_text(const char *mode, bool on_type, py::handle what);
// What the status line says when a press takes a rule off: the mode's verb
// and what the rule was on, the id or, for a type rule, "every " and the
// type name.
py::str rule_taken_off(const char *mode, bool on_type, py::handle what);
// How many modules the rule on `what` (an id, or with `on_type` a type
// name) reaches with this pass's modes, whichever its mode; -1 when that is
// not known.
Py_ssize_t rule_reach(const RunState &state, bool on_type, py::handle what);
// What a rule key did, with the modules it reaches: "<done>: 57 modules".
py::str with_reach(const py::str &done, Py_ssize_t reached);
py::str modules_text(Py_ssize_t count);

// A press of a rule's key on `what` (an id, or with `on_type` a type name):
// the rule is set, or, when it was on already, taken off, which the status
// line then says.
void toggle_rule(RunState &state, const char *mode, bool on_type, py::handle what);

}  // namespace rai::cfg
