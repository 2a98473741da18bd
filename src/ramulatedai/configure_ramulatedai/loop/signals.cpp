#include "signals.h"

namespace rai::cfg {

namespace {

// The signals that ask a process to end (a job runner's stop, a closed
// terminal) and that end it at once by default.
constexpr const char *kTerminationSignals[] = {"SIGTERM", "SIGHUP"};

}  // namespace

void TerminationSignals::install() {
    // Imported at each run, as the host's line editing is: the module keeps
    // no binding of its own for it.
    signal_ = py::module_::import("signal");
    py::object default_action = signal_.attr("SIG_DFL");
    std::shared_ptr<Shared> shared = shared_;
    py::cpp_function handler([shared](py::object signum, py::object frame) {
        if (shared->signum != 0) return;
        shared->signum = signum.cast<int>();
        shared->frame = std::move(frame);
        if (shared->raising) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    });
    for (const char *name : kTerminationSignals) {
        std::optional<py::object> number = host::getattr_opt(signal_, name);
        if (!number) continue;
        py::object found = signal_.attr("getsignal")(*number);
        // Ignored (SIG_IGN), or set outside Python (None): left as it is.
        if (!host::callable(found) && !found.equal(default_action)) continue;
        try {
            signal_.attr("signal")(*number, handler);
        } catch (py::error_already_set &e) {
            // Not the main thread: the run goes on without handlers.
            if (e.matches(PyExc_ValueError) && previous_.empty()) return;
            throw;
        }
        previous_.emplace_back(number->cast<int>(), found);
    }
}

void TerminationSignals::hold() { shared_->raising = false; }

void TerminationSignals::restore() {
    if (restored_) return;
    restored_ = true;
    std::optional<py::error_already_set> failure;
    for (auto &[number, found] : previous_) {
        try {
            signal_.attr("signal")(number, found);
        } catch (py::error_already_set &e) {
            if (!failure) failure = std::move(e);
        }
    }
    if (failure) throw *failure;
}

void TerminationSignals::deliver() {
    const int signum = shared_->signum;
    py::object frame = std::move(shared_->frame);
    if (!frame) frame = py::none();
    shared_->frame = py::none();
    for (auto &[number, found] : previous_) {
        if (number != signum) continue;
        if (host::callable(found)) {
            // The host's own handler, called as the interpreter calls it.
            found(signum, frame);
            return;
        }
        // The default action, which restore() put back: the process ends by
        // the signal, and its exit status says so.
        signal_.attr("raise_signal")(signum);
        return;
    }
}

}  // namespace rai::cfg
