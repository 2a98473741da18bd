#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <optional>

#include "../../_py/held_signals.h"

namespace rai::cfg {

namespace {

// The signals that ask a process to end (a job runner's stop, a closed
// terminal) and that end it at once by default.
constexpr const char *kTerminationSignals[] = {"SIGTERM", "SIGHUP"};

// The order in which the run's signals arrive, noted where each is caught,
// ahead of the interpreter's own handler, which is then called as before.
// The interpreter runs the Python handlers later, at its next check and in
// signal-number order: two signals that land between two of its checks (in
// one long system call, say) would otherwise be seen out of order. Only what
// a signal handler may do is done here: lock-free atomics and the call of
// the handler that was in place.
static_assert(std::atomic<unsigned>::is_always_lock_free, "the noting runs inside a signal handler");
std::atomic<unsigned> arrivals{0};
std::atomic<unsigned> first_arrival[NSIG];  // 0: not arrived since noting began
struct sigaction interpreter_action[NSIG];

void note_arrival(int signum, siginfo_t *info, void *context) {
    unsigned none = 0;
    first_arrival[signum].compare_exchange_strong(none, arrivals.fetch_add(1) + 1);
    const struct sigaction &next = interpreter_action[signum];
    if (next.sa_flags & SA_SIGINFO)
        next.sa_sigaction(signum, info, context);
    else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
        next.sa_handler(signum);
}

bool notes_arrivals(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == note_arrival;
}

// Put the noting in front of the interpreter's handler of `signum`.
void note_arrivals_of(int signum) {
    struct sigaction current;
    if (signum <= 0 || signum >= NSIG || sigaction(signum, nullptr, &current) != 0) return;
    if (notes_arrivals(current)) return;
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
        return;
    interpreter_action[signum] = current;
    first_arrival[signum] = 0;
    struct sigaction noting = current;
    noting.sa_sigaction = note_arrival;
    noting.sa_flags |= SA_SIGINFO;
    sigaction(signum, &noting, nullptr);
}

// Give the interpreter's handler of `signum` its place back, unless another
// one was set meanwhile.
void stop_noting_arrivals_of(int signum) {
    struct sigaction current;
    if (signum <= 0 || signum >= NSIG || sigaction(signum, nullptr, &current) != 0) return;
    if (notes_arrivals(current)) sigaction(signum, &interpreter_action[signum], nullptr);
}

// Did `signum` arrive before `other`, both noted?
bool arrived_before(int signum, int other) {
    if (signum <= 0 || signum >= NSIG || other <= 0 || other >= NSIG) return false;
    unsigned first = first_arrival[signum].load(), first_other = first_arrival[other].load();
    return first != 0 && first_other != 0 && first < first_other;
}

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
        int number = signum.cast<int>();
        if (shared->signum != 0) {
            // Handlers of signals that landed together run in signal-number
            // order: the signal that arrived first still decides.
            if (arrived_before(number, shared->signum)) {
                shared->signum = number;
                shared->frame = std::move(frame);
            }
            return;
        }
        shared->signum = number;
        shared->frame = std::move(frame);
        if (shared->raising) raise_keyboard_interrupt();
    });
    py::cpp_function interrupt([shared](py::object signum, py::object frame) {
        if (!shared->raising) {
            if (!shared->interrupt_waiting) shared->interrupt_frame = std::move(frame);
            shared->interrupt_waiting = true;
            return;
        }
        // As the handler found would: the host's own is called right away,
        // and whatever it raises goes on.
        if (shared->interrupt_handler) {
            shared->interrupt_handler(signum, frame);
            return;
        }
        raise_keyboard_interrupt();
    });

    bool interrupted = false;
    {
        host::HeldSignals blocked;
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
            // A Python handler, the interpreter's own or the host's; ignored,
            // the default action, or set outside Python: left as it is.
            if (host::callable(found)) {
                if (!found.is(default_interrupt)) shared_->interrupt_handler = found;
                take_over(number->cast<int>(), found, interrupt, interrupted);
            }
        }
        for (auto &taken : previous_) note_arrivals_of(taken.first);
    }
    // What arrived meanwhile acts now, under the run's handlers.
    host::check_signals();
    if (interrupted) raise_keyboard_interrupt();
}

void RunSignals::hold() { shared_->raising = false; }

void RunSignals::call_handler(const py::object &handler, int signum, py::object frame,
                              const py::error_already_set *pending) {
    try {
        handler(signum, frame ? frame : py::none());
    } catch (py::error_already_set &later) {
        if (pending) PyException_SetContext(later.value().ptr(), pending->value().inc_ref().ptr());
        throw;
    }
}

void RunSignals::finish(const py::error_already_set *pending) {
    if (restored_) return;
    restored_ = true;
    hold();
    {
        host::HeldSignals blocked;
        for (auto &taken : previous_) stop_noting_arrivals_of(taken.first);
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
            shared_->frame = py::none();
            for (auto &[number, found] : previous_) {
                if (number != signum) continue;
                if (host::callable(found)) {
                    // The host's own handler, called as the interpreter calls it.
                    call_handler(found, signum, std::move(frame), pending);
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
    // A SIGINT that waited for the block to end meets the handler found:
    // the interpreter's own raises KeyboardInterrupt, recorded as while
    // held; what a host's own handler raises goes on.
    try {
        host::check_signals();
    } catch (py::error_already_set &e) {
        if (shared_->interrupt_handler || !e.matches(PyExc_KeyboardInterrupt)) {
            if (pending) PyException_SetContext(e.value().ptr(), pending->value().inc_ref().ptr());
            throw;
        }
        shared_->interrupted = true;
    }
    // A SIGINT recorded while held: the host's own handler is called once,
    // the interpreter's own leaves a KeyboardInterrupt for the caller.
    if (shared_->interrupt_waiting) {
        shared_->interrupt_waiting = false;
        py::object frame = std::move(shared_->interrupt_frame);
        shared_->interrupt_frame = py::none();
        if (!shared_->interrupt_handler) {
            shared_->interrupted = true;
            return;
        }
        call_handler(shared_->interrupt_handler, SIGINT, std::move(frame), pending);
    }
}

}  // namespace rai::cfg
