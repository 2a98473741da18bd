#include "signals.h"

#include <signal.h>

#include <optional>
#include <utility>

#include "../../_py/held_signals.h"

namespace rai::cfg {

namespace {

// The signals that ask a process to end (a job runner's stop, a closed
// terminal, a quit from outside) and that end it at once by default.
constexpr const char *kTerminationSignals[] = {"SIGTERM", "SIGHUP", "SIGQUIT"};

// The signals of job control and of the window, taken only from their
// default action: a stop, the go-on after one, a change of the window's
// size.
constexpr const char *kTerminalSignals[] = {"SIGTSTP", "SIGCONT", "SIGWINCH"};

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

bool RunSignals::replace_handler(int number, const py::object &found, const py::object &handler,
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
        if (signum.cast<int>() == SIGQUIT) ++shared->key_signals;
        if (shared->signum != 0) return;
        shared->signum = signum.cast<int>();
        shared->frame = std::move(frame);
        if (shared->raising) raise_keyboard_interrupt();
    });
    py::cpp_function interrupt([shared](py::object signum, py::object frame) {
        ++shared->key_signals;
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
    // A stop, a go-on and a new window size are acted on where the run waits
    // for a key, or, for a stop at a line read, at once.
    py::cpp_function stop([shared](py::object, py::object) {
        ++shared->key_signals;
        if (shared->raising && shared->stop_at_once) {
            shared->stop_at_once();
            return;
        }
        shared->stop_requested = true;
    });
    py::cpp_function go_on([shared](py::object, py::object) { shared->continued = true; });
    py::cpp_function resize([shared](py::object, py::object) { shared->resized = true; });
    const py::object terminal_handlers[] = {stop, go_on, resize};

    bool interrupted = false;
    {
        python::HeldSignals blocked;
        bool main_thread = true;
        for (const char *name : kTerminationSignals) {
            std::optional<py::object> number = python::getattr_opt(signal_, name);
            if (!number) continue;
            py::object found = signal_.attr("getsignal")(*number);
            // Ignored (SIG_IGN), or set outside Python (None): left as it is.
            if (!python::callable(found) && !found.equal(default_action)) continue;
            main_thread = replace_handler(number->cast<int>(), found, terminate, interrupted);
            if (!main_thread) break;
        }
        std::optional<py::object> number = python::getattr_opt(signal_, "SIGINT");
        if (main_thread && number) {
            py::object found = signal_.attr("getsignal")(*number);
            // A Python handler, the interpreter's own or the host's; ignored,
            // the default action, or set outside Python: left as it is.
            if (python::callable(found)) {
                if (!found.is(default_interrupt)) shared_->interrupt_handler = found;
                main_thread = replace_handler(number->cast<int>(), found, interrupt, interrupted);
            }
        }
        for (size_t i = 0; main_thread && i < std::size(kTerminalSignals); ++i) {
            std::optional<py::object> number = python::getattr_opt(signal_, kTerminalSignals[i]);
            if (!number) continue;
            py::object found = signal_.attr("getsignal")(*number);
            // A host that handles it, or ignores it, keeps it.
            if (!found.equal(default_action)) continue;
            main_thread = replace_handler(number->cast<int>(), found, terminal_handlers[i], interrupted);
            if (main_thread && i == 0) stop_handler_ = terminal_handlers[i];
        }
    }
    if (!previous_.empty()) open_wake_descriptor();
    // What arrived meanwhile acts now, under the run's handlers.
    python::check_signals();
    if (interrupted) raise_keyboard_interrupt();
}

void RunSignals::hold() { shared_->raising = false; }

void RunSignals::signal_keys_back(std::function<void()> repair) {
    repair_ = std::move(repair);
    key_signals_at_back_ = shared_->key_signals;
}

bool RunSignals::key_signal_since_keys_back() const {
    if (shared_->key_signals != key_signals_at_back_) return true;
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return false;
    return sigismember(&waiting, SIGINT) == 1 || sigismember(&waiting, SIGQUIT) == 1 ||
           sigismember(&waiting, SIGTSTP) == 1;
}

void RunSignals::open_wake_descriptor() {
    py::object os = python::ns("os");
    py::tuple ends = os.attr("pipe")();
    wake_read_ = ends[0];
    wake_write_ = ends[1];
    os.attr("set_blocking")(wake_read_, false);
    os.attr("set_blocking")(wake_write_, false);
    previous_wake_ = signal_.attr("set_wakeup_fd")(wake_write_);
}

void RunSignals::take_wake_ups() {
    if (python::is_none(wake_read_)) return;
    py::object os = python::ns("os");
    const bool forward = python::is_int(previous_wake_) && previous_wake_.cast<long>() >= 0;
    while (true) {
        py::object bytes;
        try {
            bytes = os.attr("read")(wake_read_, 512);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError)) break;
            throw;
        }
        if (python::len(bytes) == 0) break;
        // A wake-up descriptor that the host had set (an event loop's) is
        // told as well.
        if (forward) {
            try {
                os.attr("write")(previous_wake_, bytes);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    }
    python::check_signals();
}

void RunSignals::close_wake_descriptor() {
    if (python::is_none(wake_read_)) return;
    signal_.attr("set_wakeup_fd")(previous_wake_);
    py::object os = python::ns("os");
    py::object read_end = std::exchange(wake_read_, py::none());
    py::object write_end = std::exchange(wake_write_, py::none());
    os.attr("close")(read_end);
    os.attr("close")(write_end);
}

bool RunSignals::can_stop() {
    if (!stop_handler_) return false;
    py::object os = python::ns("os");
    return !os.attr("getpgrp")().equal(os.attr("getsid")(0));
}

void RunSignals::stop_process() {
    const int number = SIGTSTP;
    bool interrupted = false;
    set_handler(number, signal_.attr("SIG_DFL"), interrupted);
    try {
        python::ns("os").attr("kill")(python::ns("os").attr("getpid")(), number);
    } catch (...) {
        set_handler(number, stop_handler_, interrupted);
        throw;
    }
    set_handler(number, stop_handler_, interrupted);
    // This stop answers one that was asked for meanwhile.
    shared_->stop_requested = false;
    if (interrupted) raise_keyboard_interrupt();
}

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
        python::HeldSignals blocked;
        std::optional<py::error_already_set> failure;
        try {
            close_wake_descriptor();
        } catch (py::error_already_set &e) {
            failure = std::move(e);
        }
        for (auto &[number, found] : previous_) {
            try {
                set_handler(number, found, shared_->interrupted);
            } catch (py::error_already_set &e) {
                if (!failure) failure = std::move(e);
            }
        }
        if (failure) throw *failure;
        // The handlers put back have run what arrived meanwhile, and what
        // arrives now waits: before any of it acts.
        if (repair_ && key_signal_since_keys_back()) std::exchange(repair_, nullptr)();
        if (terminated()) {
            const int signum = shared_->signum;
            py::object frame = std::move(shared_->frame);
            shared_->frame = py::none();
            for (auto &[number, found] : previous_) {
                if (number != signum) continue;
                if (python::callable(found)) {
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
    // A stop asked for while the run could not stop: now, under the handler
    // found.
    if (stop_handler_ && take_stop_request())
        python::ns("os").attr("kill")(python::ns("os").attr("getpid")(), SIGTSTP);
    // A SIGINT that waited for the block to end meets the handler found:
    // the interpreter's own raises KeyboardInterrupt, recorded as while
    // held; what a host's own handler raises goes on.
    try {
        python::check_signals();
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
