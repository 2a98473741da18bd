// The configuration run: set-up, frame loop, key dispatch and final step.
#pragma once

#include "run_state.h"

namespace rai::cfg {

namespace py = pybind11;

py::object set_ramulation_targets(py::object model);
py::object _move(py::object index, py::object delta, py::object length);

// A line read in the terminal's normal mode through the host's input(), so
// that end of input and Ctrl-C arrive as the host's own exceptions; Ctrl-Z
// there stops the process, and the prompt is shown again when it goes on.
py::object read_line(RunState &state, const char *prompt);

// Every pass begins anew from the configuration object: the selection lists
// normalised, every mode resolved. A key whose message tells what a change
// of the rules reaches asks for it at once.
void refresh_modes(RunState &state);

// The save key: the key lower-cased is "s".
bool is_save_key(const py::str &key);

}  // namespace rai::cfg
