#include "attributes.h"

#include <termios.h>

#include <cerrno>

namespace rai::cfg {

namespace {

// The error number of a failed terminal call: an OSError's errno, or the
// first argument of the terminal module's own error (termios.error carries
// it as (errno, text)). Nothing for any other exception.
std::optional<long> error_number(const py::error_already_set &e) {
    py::object number;
    if (e.matches(PyExc_OSError)) {
        number = python::getattr_or_none(e.value(), py::str("errno"));
    } else {
        std::optional<py::object> error = python::getattr_opt(python::ns("termios"), "error");
        if (!error || !e.matches(*error)) return std::nullopt;
        py::object args = e.value().attr("args");
        if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return std::nullopt;
        number = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    }
    if (!python::is_int(number)) return std::nullopt;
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

py::object drain_and_set(const py::object &fd, const py::object &attributes) {
    py::object termios = python::ns("termios");
    return termios.attr("tcsetattr")(fd, termios.attr("TCSADRAIN"), attributes);
}

// A flag word of a tcgetattr list with `clear` taken off and `add` put on.
py::int_ with_flags(py::handle word, tcflag_t clear, tcflag_t add = 0) {
    unsigned long value = PyLong_AsUnsignedLong(word.ptr());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return py::int_((value & ~static_cast<unsigned long>(clear)) | add);
}

}  // namespace

py::object terminal_call(const std::function<py::object()> &call, OnRaise on_raise) {
    // What a handler raised while a restore was made (or the restore's first
    // failure), kept until the restore has gone through.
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
                    python::check_signals();
                } catch (py::error_already_set &handler_error) {
                    if (on_raise == OnRaise::stop) throw;
                    if (!raised) raised = std::move(handler_error);
                }
                continue;
            }
            // A handler that raises inside the call (the host's calls run
            // them when the system call fails with EINTR) gives its own
            // exception in place of EINTR, of any kind. Once more: a failure
            // of the call itself comes again, a handler's does not.
            if (on_raise == OnRaise::complete && !raised) {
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
    std::optional<py::object> error = python::getattr_opt(python::ns("termios"), "error");
    return error && e.matches(*error);
}

py::object terminal_attributes(const py::object &fd) {
    return terminal_call([&] { return python::ns("termios").attr("tcgetattr")(fd); });
}

void enter_raw_mode(const py::object &fd) {
    terminal_call(
        [&] { return python::ns("tty").attr("setraw")(fd, python::ns("termios").attr("TCSADRAIN")); });
}

void put_back_attributes(const py::object &fd, const py::object &saved) {
    terminal_call([&] { return drain_and_set(fd, saved); }, OnRaise::complete);
}

void set_attributes(const py::object &fd, const py::object &attributes) {
    terminal_call([&] { return drain_and_set(fd, attributes); });
}

py::object ui_mode_attributes(const py::object &found) {
    // The list's layout is the host's: iflag, oflag, cflag, lflag, ispeed,
    // ospeed, cc; its flag values are the platform's own.
    py::list mode = python::steal(PySequence_List(found.ptr()));
    if (mode.size() < 7) python::raise(PyExc_ValueError, "terminal attributes must have 7 items");
    mode[0] = with_flags(mode[0], IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    mode[1] = with_flags(mode[1], 0, OPOST | ONLCR);
    mode[2] = with_flags(mode[2], CSIZE | PARENB, CS8);
    mode[3] = with_flags(mode[3], ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    py::list cc = python::steal(PySequence_List(py::object(mode[6]).ptr()));
    cc[VMIN] = py::int_(1);
    cc[VTIME] = py::int_(0);
    mode[6] = cc;
    return std::move(mode);
}

py::object with_signal_keys(const py::object &mode) {
    py::list changed = python::steal(PySequence_List(mode.ptr()));
    changed[3] = with_flags(changed[3], 0, ISIG);
    return std::move(changed);
}

std::optional<FoundTerminal> find_standard_input_terminal() {
    try {
        py::object fd = python::ns("sys").attr("stdin").attr("fileno")();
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
                return drain_and_set(found.fd, found.saved);
            } catch (py::error_already_set &e) {
                if (terminal_gone(e)) return py::none();
                throw;
            }
        },
        OnRaise::complete);
}

}  // namespace rai::cfg
