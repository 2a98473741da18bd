#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <optional>

namespace rai::cfg {

namespace {

// The signals that ask a process to end (a job runner's stop, a closed
// terminal) and that end it at once by default.
constexpr const char *kTerminationSignals[] = {"SIGTERM", "SIGHUP"};

// While it lives, the signals the run handles are blocked for this thread:
// one sent to this thread (by a terminal or a tracer) waits in the kernel and
// arrives once the block ends, under whatever handler is in place by then. A
// signal sent to the whole process may still reach another of its threads,
// and the interpreter then runs its handler here at its next check: the
// handler changes are made safe against that as well.
class BlockedSignals {
  public:
    BlockedSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedSignals(const BlockedSignals &) = delete;
    BlockedSignals &operator=(const BlockedSignals &) = delete;

    // Let `signum` alone through now, when it went through before.
    void release(int signum) {
        if (sigismember(&previous_, signum)) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signum);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

  private:
    sigset_t previous_;
};

[[noreturn]] void raise_keyboard_interrupt() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace

void RunSignals::set_handler(int number, const py::object &handler, bool &interrupted) {
    // The interpreter runs the handlers of signals that arrived earlier from
    // inside signal.signal(), before or after it makes the change; one that
    // raises KeyboardInterrupt leaves the change unknown. It is noted, and
    // the change made again.
    while (true) {
        try {
            signal_.attr("signal")(number, handler);
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            interrupted = true;
        }
    }
}

bool RunSignals::take_over(int number, const py::object &found, const py::object &handler,
                           bool &interrupted) {
    // Recorded before the change, so that finish() puts it back whatever
    // cuts the change short.
    previous_.emplace_back(number, found);
    try {
        set_handler(number, handler, interrupted);
    } catch (py::error_already_set &e) {
        // Not the main thread: the run goes on without handlers.
        if (e.matches(PyExc_ValueError) && previous_.size() == 1) {
            previous_.clear();
            return false;
        }
        throw;
    }
    return true;
}

void RunSignals::install() {
    // Imported at each run, as the host's line editing is: the module keeps
    // no binding of its own for it.
    signal_ = py::module_::import("signal");
    py::object default_action = signal_.attr("SIG_DFL");
    py::object default_interrupt = signal_.attr("default_int_handler");
    std::shared_ptr<Shared> shared = shared_;
    py::cpp_function terminate([shared](py::object signum, py::object frame) {
        if (shared->signum != 0) return;
        shared->signum = signum.cast<int>();
        shared->frame = std::move(frame);
        if (shared->raising) raise_keyboard_interrupt();
    });
    py::cpp_function interrupt([shared](py::object, py::object) {
        if (shared->raising) raise_keyboard_interrupt();
        shared->interrupted = true;
    });

    bool interrupted = false;
    {
        BlockedSignals blocked;
        bool main_thread = true;
        for (const char *name : kTerminationSignals) {
            std::optional<py::object> number = host::getattr_opt(signal_, name);
            if (!number) continue;
            py::object found = signal_.attr("getsignal")(*number);
            // Ignored (SIG_IGN), or set outside Python (None): left as it is.
            if (!host::callable(found) && !found.equal(default_action)) continue;
            main_thread = take_over(number->cast<int>(), found, terminate, interrupted);
            if (!main_thread) break;
        }
        std::optional<py::object> number = host::getattr_opt(signal_, "SIGINT");
        if (main_thread && number) {
            py::object found = signal_.attr("getsignal")(*number);
            // Only the interpreter's own handler: a host's stays in place.
            if (found.is(default_interrupt)) take_over(number->cast<int>(), found, interrupt, interrupted);
        }
    }
    // What arrived meanwhile acts now, under the run's handlers.
    host::check_signals();
    if (interrupted) raise_keyboard_interrupt();
}

void RunSignals::hold() { shared_->raising = false; }

void RunSignals::finish(const py::error_already_set *pending) {
    if (restored_) return;
    restored_ = true;
    hold();
    {
        BlockedSignals blocked;
        std::optional<py::error_already_set> failure;
        for (auto &[number, found] : previous_) {
            try {
                set_handler(number, found, shared_->interrupted);
            } catch (py::error_already_set &e) {
                if (!failure) failure = std::move(e);
            }
        }
        if (failure) throw *failure;
        if (arrived()) {
            const int signum = shared_->signum;
            py::object frame = std::move(shared_->frame);
            if (!frame) frame = py::none();
            shared_->frame = py::none();
            for (auto &[number, found] : previous_) {
                if (number != signum) continue;
                if (host::callable(found)) {
                    // The host's own handler, called as the interpreter calls it.
                    try {
                        found(signum, frame);
                    } catch (py::error_already_set &later) {
                        if (pending)
                            PyException_SetContext(later.value().ptr(), pending->value().inc_ref().ptr());
                        throw;
                    }
                    break;
                }
                // The default action, which is back in place: the process
                // ends by the signal, and its exit status says so. Only this
                // signal is let through, so that it is the one that ends it
                // whatever else is waiting.
                ::raise(signum);
                blocked.release(signum);
                break;
            }
        }
    }
    // A SIGINT that waited for the block to end is recorded, as while held.
    try {
        host::check_signals();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        shared_->interrupted = true;
    }
}

}  // namespace rai::cfg
