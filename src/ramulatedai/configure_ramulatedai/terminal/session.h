// The terminal of a configuration run, held in the UI's mode from the run's
// start to its end, so that no key typed while a frame is drawn is echoed or
// acts as a signal key. It leaves that mode only to give the terminal back:
// at the end, for a line read, and while the process is stopped.
#pragma once

#include <functional>
#include <optional>

#include "../../_py/py.h"
#include "attributes.h"
#include "keys.h"

namespace rai::cfg {

namespace py = pybind11;

class TerminalSession {
  public:
    // What the terminal shows of the run.
    enum class Screen { none, alternate, line };

    // Standard input's terminal as the run finds it: without one (a
    // stand-in stream) only the screen is switched.
    TerminalSession();
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    bool has_terminal() const { return found_.has_value(); }

    // The UI's mode, then the alternate screen, and pastes marked as such
    // (bracketed paste), so that pasted text is taken as text, never as
    // keys. A terminal without bracketed paste ignores the request.
    void enter_ui();
    // As at the end of a run: pastes unmarked, the normal screen (after a
    // line read, a line end, so that what follows starts on a new line) and
    // the attributes as found. Each part is done whatever the one before
    // did; the first failure goes on once all are done.
    void leave_ui();
    // What gave the screen back at the end (leave_ui: pastes unmarked, the
    // normal screen), written again where the terminal may have thrown it
    // away unread; nothing where the run did not end on the alternate
    // screen. A failure to write is dropped:
    // there is no screen to give back then.
    void give_screen_back_again();
    // For a line read on the normal screen: pastes unmarked, the alternate
    // screen left and the attributes as found (the line editing of the
    // host's input()).
    void leave_for_line();
    // Around a line read on the alternate screen: pastes unmarked and the
    // attributes as found, and the UI's mode again afterwards.
    py::object read_line_in_line_mode(const std::function<py::object()> &read);
    // Stop the process at a line read: the attributes as found while it is
    // stopped, then the ones the line editor had, and `prompt` with the
    // text typed so far shown again. `stop` returns once the process goes on.
    void stop_at_line(const py::str &prompt, const std::function<void()> &stop);

    // While the run waits for something other than a key (another
    // program's save): the UI's mode with the terminal's signal keys on, so
    // that Ctrl-C interrupts the wait as a signal; then the UI's mode again.
    void signal_keys_while_waiting();
    void end_waiting();

    // Is a key already waiting?
    bool key_waiting() const;
    // Wait until a key can be read (true) or `wake` becomes readable (false).
    bool wait_for_key(const py::object &wake) const;
    // Inside a paste: what waits (take_pasted_interrupt); nothing without a
    // terminal held in the UI's mode.
    PastedByte pasted_byte() const;

  private:
    // Switch a found terminal between the UI's mode and the attributes as
    // found. The flag is set first: a handler that raises inside the change
    // leaves the attributes unknown, and the way out puts them back in any
    // case.
    void to_ui_mode();
    void to_found_mode();
    // Ask a found terminal to mark pastes, or to stop marking them once it
    // was asked to. Only a terminal the keys are read from is asked.
    void mark_pastes();
    void unmark_pastes();

    std::optional<FoundTerminal> found_;
    py::object ui_mode_;
    bool in_ui_mode_ = false;
    bool pastes_marked_ = false;
    Screen screen_ = Screen::none;
    bool left_alternate_at_end_ = false;
    bool unmarked_at_end_ = false;
    TerminalSession *outer_ = nullptr;

    friend bool terminal_held_in_ui_mode(const py::object &fd);
};

// Does a run hold the terminal of descriptor `fd` in the UI's mode now? The
// key reader then reads a key without changing the attributes.
bool terminal_held_in_ui_mode(const py::object &fd);

}  // namespace rai::cfg
