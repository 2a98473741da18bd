// The signals that end or interrupt a configuration run while it holds the
// terminal: the termination signals (SIGTERM, SIGHUP) end the run as Ctrl-C
// does, so that the terminal is put back, and then end the process as they
// would have without the run; SIGINT (Ctrl-C where the terminal is in its
// normal mode, as at a line prompt, or an outside `kill -INT`) acts as the
// host's handler of it would: the interpreter's own quits, a host's own is
// called. While the run writes a save or restores the terminal, every one of
// them is only recorded, and acts once that is done.
#pragma once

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

    // Install the run's handler for each termination signal that has the
    // default action or a Python handler, and for SIGINT while it has a
    // Python handler (the interpreter's own or the host's). An ignored
    // signal stays ignored, and a handler set outside Python, or SIGINT's
    // default action, stays in place. Outside the main thread, where the
    // interpreter refuses handlers, nothing is installed. Until hold(), the
    // first termination signal raises KeyboardInterrupt where the run is
    // (the key reader's wait, a line prompt, a host callback), so the run
    // ends as Ctrl-C ends it, and later ones are only recorded; a SIGINT
    // raises KeyboardInterrupt there, or calls the host's own handler there.
    // A signal that arrives while the handlers are being installed acts
    // once all of them are in place. The order in which the termination
    // signals arrive is noted where they are caught.
    void install();
    // From now on every signal is only recorded: nothing interrupts the
    // writes of a save or the restoring of the terminal.
    void hold();
    // On every way out of the run, once the terminal is back (once; later
    // calls do nothing): put back the handlers that install() found, then
    // end the process as the first termination signal that arrived would
    // have ended it without the run. With the default action, the signal is
    // raised again and the process ends by it; a Python handler is called
    // as the interpreter calls it, and whatever it raises goes on, with
    // `pending` (the error the run ends with, if any) as its context. Then a
    // SIGINT that was recorded while held calls the host's own handler
    // once, in the same way. A signal that arrives meanwhile is recorded,
    // not lost. Returns only when no termination signal arrived or the
    // host's handler returned, and the host's SIGINT handler returned.
    void finish(const py::error_already_set *pending = nullptr);
    // Did a termination signal arrive while the handlers were installed?
    bool arrived() const { return shared_->signum != 0; }
    // Is there a KeyboardInterrupt that was only recorded (a SIGINT under
    // the interpreter's own handler while held, or an interrupt raised
    // while the handlers were being put back), to be raised once the run is
    // over?
    bool interrupted() const { return shared_->interrupted; }

  private:
    struct Shared {
        bool raising = true;
        int signum = 0;  // the termination signal that decides
        py::object frame;
        py::object interrupt_handler;  // the host's own SIGINT handler (none: the interpreter's)
        bool interrupt_waiting = false;  // a SIGINT recorded while held
        py::object interrupt_frame;
        bool interrupted = false;
    };
    // Set the handler of `number`; `interrupted` becomes true when a
    // KeyboardInterrupt was raised meanwhile.
    void set_handler(int number, const py::object &handler, bool &interrupted);
    // Record `found`, the handler of signal `number`, and set `handler` in
    // its place. False outside the main thread, where nothing is set.
    bool take_over(int number, const py::object &found, const py::object &handler, bool &interrupted);
    // Call `handler` as the interpreter calls a signal handler; what it
    // raises goes on with `pending` as its context.
    static void call_handler(const py::object &handler, int signum, py::object frame,
                             const py::error_already_set *pending);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    py::object signal_;                                 // the host's signal module, once installed
    std::vector<std::pair<int, py::object>> previous_;  // signal number, handler found
    bool restored_ = false;
};

}  // namespace rai::cfg
