// Termination signals (SIGTERM, SIGHUP) while a configuration run holds the
// terminal: they end the run as Ctrl-C does, so that the terminal is put
// back, and then end the process as they would have without the run.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

class TerminationSignals {
  public:
    TerminationSignals() = default;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // Install the run's handler for each termination signal that has the
    // default action or a Python handler. An ignored signal stays ignored
    // and a handler set outside Python stays in place. Outside the main
    // thread, where the interpreter refuses handlers, nothing is installed.
    // The first signal that arrives raises KeyboardInterrupt where the run
    // is (the key reader's wait, a line prompt, a host callback), so the run
    // ends as Ctrl-C ends it; later ones are only recorded.
    void install();
    // The run is restoring the terminal: from now on a signal is only
    // recorded, so that nothing interrupts the restoring.
    void hold();
    // Put back the handlers that install() found, on every way out of the
    // run (once; later calls do nothing).
    void restore();
    // Did a termination signal arrive while the handlers were installed?
    bool arrived() const { return shared_->signum != 0; }
    // After restore(): end the process as the signal that arrived would
    // have ended it without the run. With the default action, the signal
    // is raised again and the process ends by it; a Python handler is
    // called as the interpreter calls it, and whatever it raises goes on.
    // Returns only when that handler returned.
    void deliver();

  private:
    struct Shared {
        bool raising = true;
        int signum = 0;
        py::object frame;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    py::object signal_;                                 // the host's signal module, once installed
    std::vector<std::pair<int, py::object>> previous_;  // signal number, handler found
    bool restored_ = false;
};

}  // namespace rai::cfg
