#include "attributes.h"

#include <cerrno>

namespace rai::cfg {

namespace {

// The error number of a failed terminal call: an OSError's errno, or the
// first argument of the terminal module's own error (termios.error carries
// it as (errno, text)). Nothing for any other exception.
std::optional<long> error_number(const py::error_already_set &e) {
    py::object number;
    if (e.matches(PyExc_OSError)) {
        number = host::getattr_or_none(e.value(), py::str("errno"));
    } else {
        std::optional<py::object> error = host::getattr_opt(host::ns("termios"), "error");
        if (!error || !e.matches(*error)) return std::nullopt;
        py::object args = e.value().attr("args");
        if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return std::nullopt;
        number = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    }
    if (!host::is_int(number)) return std::nullopt;
    long value = PyLong_AsLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

bool interrupted_by_signal(const py::error_already_set &e) { return error_number(e) == EINTR; }

// The terminal has gone away (a hang-up), or the descriptor is closed or no
// terminal any more.
bool terminal_gone(const py::error_already_set &e) {
    std::optional<long> number = error_number(e);
    return number == EIO || number == ENXIO || number == ENOTTY || number == EBADF;
}

py::object set_attributes(const py::object &fd, const py::object &saved) {
    py::object termios = host::ns("termios");
    return termios.attr("tcsetattr")(fd, termios.attr("TCSADRAIN"), saved);
}

}  // namespace

py::object terminal_call(const std::function<py::object()> &call, OnRaise on_raise) {
    // The exception of a handler that raised while a restore was made, kept
    // until the restore has gone through.
    std::optional<py::error_already_set> raised;
    while (true) {
        try {
            py::object result = call();
            if (!raised) return result;
            break;
        } catch (py::error_already_set &e) {
            if (interrupted_by_signal(e)) {
                // The host's own calls run the handlers before they fail with
                // EINTR; one that does not (a stand-in) has them run here.
                try {
                    host::check_signals();
                } catch (py::error_already_set &handler_error) {
                    if (on_raise == OnRaise::stop) throw;
                    if (!raised) raised = std::move(handler_error);
                }
                continue;
            }
            // A handler that raises inside the call (the host's calls run
            // them when the system call fails with EINTR) gives its own
            // exception in place of EINTR. The call's own failures are
            // Exceptions; what signal handlers raise to end a program
            // (KeyboardInterrupt, SystemExit) is not.
            if (on_raise == OnRaise::complete && !raised && !e.matches(PyExc_Exception)) {
                raised = std::move(e);
                continue;
            }
            if (raised) PyException_SetContext(e.value().ptr(), raised->value().inc_ref().ptr());
            throw;
        }
    }
    throw *raised;
}

bool stream_has_no_terminal(const py::error_already_set &e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError) || e.matches(PyExc_OSError))
        return true;
    std::optional<py::object> error = host::getattr_opt(host::ns("termios"), "error");
    return error && e.matches(*error);
}

py::object terminal_attributes(const py::object &fd) {
    return terminal_call([&] { return host::ns("termios").attr("tcgetattr")(fd); });
}

void enter_raw_mode(const py::object &fd) {
    terminal_call([&] { return host::ns("tty").attr("setraw")(fd, host::ns("termios").attr("TCSADRAIN")); });
}

void put_back_attributes(const py::object &fd, const py::object &saved) {
    terminal_call([&] { return set_attributes(fd, saved); }, OnRaise::complete);
}

std::optional<FoundTerminal> find_standard_input_terminal() {
    try {
        py::object fd = host::ns("sys").attr("stdin").attr("fileno")();
        return FoundTerminal{fd, terminal_attributes(fd)};
    } catch (py::error_already_set &e) {
        if (stream_has_no_terminal(e)) return std::nullopt;
        throw;
    }
}

void put_back(const FoundTerminal &found) {
    terminal_call(
        [&]() -> py::object {
            try {
                return set_attributes(found.fd, found.saved);
            } catch (py::error_already_set &e) {
                if (terminal_gone(e)) return py::none();
                throw;
            }
        },
        OnRaise::complete);
}

}  // namespace rai::cfg
