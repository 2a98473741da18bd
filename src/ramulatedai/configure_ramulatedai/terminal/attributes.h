// The terminal calls of the key reader and of the configuration run, made
// again when a signal interrupts them, and the terminal attributes that
// both save and put back.
#pragma once

#include <functional>
#include <optional>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// What a terminal call does when the handler of a signal that interrupts it
// raises: `stop` lets the exception go on at once, as the interpreter's own
// calls do; `complete` makes the call again first, and the exception goes on
// once the call has gone through (a restore of the terminal). A handler that
// raises inside the call cannot be told from the call's own failure, so in
// `complete` a failure is believed only when the call fails again.
enum class OnRaise { stop, complete };

// Make `call`, a call of the host's termios, tty, select or os module. When a
// signal interrupts it (EINTR), the signal's handlers are run and the call is
// made again, as the interpreter makes its own calls again.
py::object terminal_call(const std::function<py::object()> &call, OnRaise on_raise = OnRaise::stop);

// The attributes of the terminal on descriptor `fd` (termios.tcgetattr).
py::object terminal_attributes(const py::object &fd);

// Raw mode on `fd` once all output written so far has been sent, without
// discarding the input that waits (tty.setraw with TCSADRAIN).
void enter_raw_mode(const py::object &fd);

// Put `saved` back on `fd` once all output written so far has been sent
// (termios.tcsetattr with TCSADRAIN), whatever signals land meanwhile.
void put_back_attributes(const py::object &fd, const py::object &saved);

// Set `attributes` on `fd` once all output written so far has been sent,
// without discarding the input that waits.
void set_attributes(const py::object &fd, const py::object &attributes);

// The UI's mode made from `found` (a tcgetattr list): no echo, no line
// editing, no signal keys, no flow control, 8-bit input read a byte at a
// time; output keeps its processing, with a line end moving to the start
// of the next line, which frames rely on.
py::object ui_mode_attributes(const py::object &found);

// `mode` (a tcgetattr list) with the terminal's signal keys on.
py::object with_signal_keys(const py::object &mode);

// Does `e` say that a standard stream has no terminal to drive: closed
// (ValueError), missing or without the query (AttributeError), or refused
// by the system (OSError, or the terminal module's own error)?
bool stream_has_no_terminal(const py::error_already_set &e);

// The terminal of standard input and its attributes, as a configuration run
// finds them at its start.
struct FoundTerminal {
    py::object fd;
    py::object saved;
};

// Standard input's terminal and its attributes now; nothing when standard
// input has no descriptor or its descriptor is no terminal (a stand-in
// stream, or a host's wrapper of one), so that there is nothing to put back.
std::optional<FoundTerminal> find_standard_input_terminal();

// Put the attributes found back. A terminal that has gone away or a
// descriptor that is no terminal any more (EIO, ENXIO, ENOTTY, EBADF) has
// nothing left to put back: that failure is dropped, so that it never takes
// the place of the error or the signal that ended the run.
void put_back(const FoundTerminal &found);

}  // namespace rai::cfg
