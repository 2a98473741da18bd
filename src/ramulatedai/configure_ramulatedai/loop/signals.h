// The signals that reach a configuration run while it holds the terminal.
//
// The termination signals (SIGTERM, SIGHUP, SIGQUIT) end the run as Ctrl-C
// does, so that the terminal is given back, and then end the process as
// they would have without the run. SIGINT (Ctrl-C at a line read, or a
// `kill -INT`) acts as the host's handler of it would. SIGTSTP stops the
// process once the terminal is given back, SIGCONT has the run take the
// terminal again, and SIGWINCH has it draw the frame anew; the run acts on
// these three where it waits for a key. While the run writes a save or
// gives the terminal back, every one of them is only recorded, and acts once
// that is done.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

class RunSignals {
  public:
    RunSignals() = default;
    RunSignals(const RunSignals &) = delete;
    RunSignals &operator=(const RunSignals &) = delete;

    // Install the run's handlers: for each termination signal that has the
    // default action or a Python handler, for SIGINT while it has a Python
    // handler (the interpreter's own or the host's), and for SIGTSTP,
    // SIGCONT and SIGWINCH while they have the default action. An ignored
    // signal stays ignored, and a handler set outside Python stays in
    // place. Outside the main thread, where the interpreter refuses
    // handlers, nothing is installed. Until hold(), the first termination
    // signal raises KeyboardInterrupt where the run is (the wait for a key,
    // a line read, a host callback), and later ones are only recorded; a
    // SIGINT raises KeyboardInterrupt there, or calls the host's own
    // handler there. A signal that arrives while the handlers are being
    // installed acts once all of them are in place.
    void install();
    // From now on every signal is only recorded: nothing interrupts the
    // writes of a save or the giving back of the terminal.
    void hold();
    // On every way out of the run, once the terminal is back (once; later
    // calls do nothing): put back the handlers that install() found, then
    // end the process as the first termination signal that arrived would
    // have ended it without the run. With the default action, the signal is
    // raised again and the process ends by it; a Python handler is called
    // as the interpreter calls it, and whatever it raises goes on, with
    // `pending` (the error the run ends with, if any) as its context. Then a
    // SIGINT that was recorded while held calls the host's own handler
    // once, in the same way, and a stop that was recorded stops the
    // process. A signal that arrives meanwhile is recorded, not lost.
    void finish(const py::error_already_set *pending = nullptr);
    // The run has put the terminal's signal keys back on (`repair` writes
    // again what gave the screen back). A signal that a key sends (Ctrl-C,
    // Ctrl-\, Ctrl-Z) from now on has the terminal throw away the output it
    // has not read yet, and what gave the screen back may be part of it: no
    // drain helps where the terminal reads later (a pseudo-terminal's other
    // side). finish() therefore calls `repair` before such a signal acts.
    void signal_keys_back(std::function<void()> repair);
    // Did a termination signal arrive while the handlers were installed?
    bool terminated() const { return shared_->signum != 0; }
    // Is there a KeyboardInterrupt that was only recorded (a SIGINT under
    // the interpreter's own handler while held, or an interrupt raised
    // while the handlers were being put back), to be raised once the run is
    // over?
    bool interrupted() const { return shared_->interrupted; }

    // A descriptor that becomes readable as soon as a signal arrives, for
    // the wait for a key (None when no handler is installed).
    const py::object &wake_descriptor() const { return wake_read_; }
    // Empty it, and run the handlers of the signals that arrived.
    void take_wake_ups();
    // Each asks whether it happened since it was last asked.
    bool take_resize() { return std::exchange(shared_->resized, false); }
    bool take_continue() { return std::exchange(shared_->continued, false); }
    bool take_stop_request() { return std::exchange(shared_->stop_requested, false); }
    // May the run stop the process? Only where SIGTSTP is the run's, and
    // where the kernel would stop it: not in the process group of a
    // session's leader, which no shell controls (the kernel drops a stop
    // there).
    bool can_stop();
    // Stop the process by SIGTSTP's default action; returns once it goes on.
    void stop_process();
    // While set, a SIGTSTP calls `stop` at once (a line read, which waits
    // inside the host's input()), instead of being recorded.
    void stop_at_once_with(std::function<void()> stop) { shared_->stop_at_once = std::move(stop); }

  private:
    struct Shared {
        bool raising = true;
        int signum = 0;  // the termination signal that decides
        py::object frame;
        py::object interrupt_handler;    // the host's own SIGINT handler (none: the interpreter's)
        bool interrupt_waiting = false;  // a SIGINT recorded while held
        py::object interrupt_frame;
        bool interrupted = false;
        bool resized = false;
        bool continued = false;
        bool stop_requested = false;
        std::function<void()> stop_at_once;
        unsigned key_signals = 0;  // signals that a terminal's key sends, as they arrived
    };
    // Has a signal that a key sends arrived since signal_keys_back(), or is
    // one waiting (held) now?
    bool key_signal_since_keys_back() const;
    // Set the handler of `number`; `interrupted` becomes true when a
    // KeyboardInterrupt was raised meanwhile.
    void set_handler(int number, const py::object &handler, bool &interrupted);
    // Record `found`, the handler of signal `number`, and set `handler` in
    // its place. False outside the main thread, where nothing is set.
    bool replace_handler(int number, const py::object &found, const py::object &handler, bool &interrupted);
    // The descriptor that the interpreter writes to for each signal caught.
    void open_wake_descriptor();
    void close_wake_descriptor();
    // Call `handler` as the interpreter calls a signal handler; what it
    // raises goes on with `pending` as its context.
    static void call_handler(const py::object &handler, int signum, py::object frame,
                             const py::error_already_set *pending);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    py::object signal_;                                 // the host's signal module, once installed
    std::vector<std::pair<int, py::object>> previous_;  // signal number, handler found
    py::object stop_handler_;                           // the run's SIGTSTP handler, when installed
    py::object wake_read_ = py::none(), wake_write_ = py::none();
    py::object previous_wake_ = py::none();  // the wake-up descriptor found
    bool restored_ = false;
    std::function<void()> repair_;      // from signal_keys_back()
    unsigned key_signals_at_back_ = 0;  // Shared::key_signals then
};

}  // namespace rai::cfg
