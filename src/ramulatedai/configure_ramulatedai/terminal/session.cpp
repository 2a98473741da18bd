#include "session.h"

#include <exception>

#include "../../_py/output.h"
#include "keys.h"
#include "screen.h"

namespace rai::cfg {

namespace {

// Bracketed paste: the terminal sends pasted text between "\x1b[200~" and
// "\x1b[201~".
const char kMarkPastes[] = "\x1b[?2004h";
const char kUnmarkPastes[] = "\x1b[?2004l";

// The run that holds the terminal now (the innermost, should a run start
// another).
TerminalSession *&holding_session() {
    static TerminalSession *session = nullptr;
    return session;
}

// Run `part`; its failure is kept in `failure` (the first one only) rather
// than stopping what follows.
template <typename Part>
void keeping_first_failure(std::exception_ptr &failure, Part &&part) {
    try {
        part();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
}

// The text typed so far at a line read, where the host's line editing reads
// it; empty where it does not.
py::str typed_so_far() {
    py::object line_editing = python::ns("sys").attr("modules").attr("get")("readline");
    if (python::is_none(line_editing)) return py::str("");
    std::optional<py::object> buffer = python::getattr_opt(line_editing, "get_line_buffer");
    if (!buffer) return py::str("");
    return python::str((*buffer)());
}

}  // namespace

TerminalSession::TerminalSession() : found_(find_standard_input_terminal()) {
    if (found_) ui_mode_ = ui_mode_attributes(found_->saved);
    outer_ = holding_session();
    holding_session() = this;
}

TerminalSession::~TerminalSession() { holding_session() = outer_; }

void TerminalSession::enter_ui() {
    if (found_ && !in_ui_mode_) to_ui_mode();
    enter_alternate_screen();
    screen_ = Screen::alternate;
    mark_pastes();
}

void TerminalSession::leave_ui() {
    std::exception_ptr failure;
    unmarked_at_end_ = pastes_marked_;
    keeping_first_failure(failure, [&] { unmark_pastes(); });
    keeping_first_failure(failure, [&] {
        Screen shown = screen_;
        screen_ = Screen::none;
        left_alternate_at_end_ = shown == Screen::alternate;
        if (shown == Screen::alternate)
            exit_alternate_screen();
        else if (shown == Screen::line)
            python::Output::standard().controls(py::str("\n"));
    });
    // Once what was just written has been sent.
    keeping_first_failure(failure, [&] {
        if (found_) to_found_mode();
    });
    if (failure) std::rethrow_exception(failure);
}

void TerminalSession::give_screen_back_again() {
    if (!left_alternate_at_end_) return;
    try {
        if (unmarked_at_end_) python::write_stdout(py::str(kUnmarkPastes));
        exit_alternate_screen();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void TerminalSession::leave_for_line() {
    unmark_pastes();
    exit_alternate_screen();
    screen_ = Screen::line;
    if (found_) to_found_mode();
}

py::object TerminalSession::read_line_in_line_mode(const std::function<py::object()> &read) {
    if (!found_ || !in_ui_mode_) return read();
    unmark_pastes();
    to_found_mode();
    py::object line = read();
    to_ui_mode();
    mark_pastes();
    return line;
}

void TerminalSession::stop_at_line(const py::str &prompt, const std::function<void()> &stop) {
    py::object line_mode = found_ ? terminal_attributes(found_->fd) : py::none();
    const bool on_alternate = screen_ == Screen::alternate;
    if (on_alternate) exit_alternate_screen();
    if (found_) put_back(*found_);
    stop();
    if (found_) set_attributes(found_->fd, line_mode);
    if (on_alternate) enter_alternate_screen();
    // The shell has written over the line meanwhile. What was typed is
    // shown as text, never obeyed.
    python::Output out = python::Output::standard();
    out.text(python::join({prompt, typed_so_far()}));
    out.flush();
}

void TerminalSession::to_ui_mode() {
    in_ui_mode_ = true;
    set_attributes(found_->fd, ui_mode_);
}

void TerminalSession::to_found_mode() {
    in_ui_mode_ = false;
    put_back(*found_);
}

void TerminalSession::signal_keys_while_waiting() {
    if (found_ && in_ui_mode_) set_attributes(found_->fd, with_signal_keys(ui_mode_));
}

void TerminalSession::end_waiting() {
    if (found_ && in_ui_mode_) set_attributes(found_->fd, ui_mode_);
}

// Asked anew on every entry: a shell that had the terminal meanwhile (a
// stop) may have turned the marking off.
void TerminalSession::mark_pastes() {
    if (!found_) return;
    pastes_marked_ = true;
    python::write_stdout(py::str(kMarkPastes));
}

void TerminalSession::unmark_pastes() {
    if (!pastes_marked_) return;
    pastes_marked_ = false;
    python::write_stdout(py::str(kUnmarkPastes));
}

bool TerminalSession::key_waiting() const { return found_ && in_ui_mode_ && key_is_waiting(found_->fd); }

bool TerminalSession::wait_for_key(const py::object &wake) const {
    if (!found_) return true;
    return wait_for_key_or(found_->fd, wake);
}

PastedByte TerminalSession::pasted_byte() const {
    if (!found_ || !in_ui_mode_) return PastedByte::none;
    return take_pasted_interrupt(found_->fd);
}

bool terminal_held_in_ui_mode(const py::object &fd) {
    const TerminalSession *session = holding_session();
    if (session == nullptr || !session->found_ || !session->in_ui_mode_) return false;
    int same = PyObject_RichCompareBool(session->found_->fd.ptr(), fd.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

}  // namespace rai::cfg
