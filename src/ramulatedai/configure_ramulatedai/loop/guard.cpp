#include "guard.h"

#include "../terminal/attributes.h"

namespace rai::cfg {

namespace {

// Launchers name the process rank differently; the first one set decides.
constexpr const char *kRankVariables[] = {"RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK"};

const char kNoTermios[] =
    "The interactive ramulation-configuration TUI is not available on this platform (no termios). "
    "Set configuration_confirmed=True in your config file (or call "
    "GNR.nvc.set_configuration_confirmed(True)) and configure targets via the config file or Loomwise "
    "instead.";

const char kRefusalHead[] =
    "Ramulation configuration has not been confirmed, and it cannot be done interactively here (";

const char kRefusalTail[] =
    ").\nRun ramulate_model once from an interactive terminal to choose ramulation targets, or set "
    "configuration_confirmed=True in your config file (or call GNR.nvc.set_configuration_confirmed(True) "
    "before ramulate_model) to skip the interactive step.";

// Both standard streams attached to a terminal. A closed, missing or
// query-less stream counts as no terminal; any other error propagates.
bool streams_are_terminals() {
    try {
        py::object sys = python::ns("sys");
        if (!python::truth(sys.attr("stdin").attr("isatty")())) return false;
        return python::truth(sys.attr("stdout").attr("isatty")());
    } catch (py::error_already_set &e) {
        if (stream_has_no_terminal(e)) return false;
        throw;
    }
}

// Every character beyond ASCII that the run's own screens and lines use:
// rules and boxes, the cursor and expansion marks, arrows, bars and the
// track pattern, the warning and check signs, the mark of what is set
// otherwise, the middle dot and the dash.
const char kScreenCharacters[] =
    "\u2500\u2502\u250c\u2510\u2514\u2518\u2588\u2591\u25b8\u25be\u2190\u2191\u2192\u2193\u21af"
    "\u21b3\u26a0\u2713\u270e\u00b7\u2014";

const char kEncodingHead[] =
    "The interactive ramulation-configuration TUI cannot draw its screens: standard output encodes text as ";

const char kEncodingTail[] =
    ", which cannot show the characters they use. Run it in a UTF-8 locale (for example LC_ALL=C.UTF-8) or "
    "with PYTHONIOENCODING=utf-8.";

// The encoding of standard output, when it cannot write the screens'
// characters with the stream's own error handler (a replacing handler
// writes them as stand-ins, and the screens still work). A stream that
// names no encoding, or one the host does not know, takes the text as it
// is: nothing to refuse.
std::optional<py::object> encoding_that_cannot_draw() {
    py::object out = python::ns("sys").attr("stdout");
    std::optional<py::object> encoding = python::getattr_opt(out, "encoding");
    if (!encoding || !python::is_str(*encoding)) return std::nullopt;
    std::optional<py::object> errors = python::getattr_opt(out, "errors");
    py::str sample(kScreenCharacters);
    try {
        if (errors && python::is_str(*errors))
            sample.attr("encode")(*encoding, *errors);
        else
            sample.attr("encode")(*encoding);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeError)) return encoding;
        if (e.matches(PyExc_LookupError)) return std::nullopt;
        throw;
    }
    return std::nullopt;
}

}  // namespace

py::object _distributed_rank() {
    py::object get = python::ns("os").attr("environ").attr("get");
    for (const char *name : kRankVariables) {
        py::object value = get(name);
        if (python::is_none(value)) continue;
        PyObject *rank = PyNumber_Long(value.ptr());
        if (rank != nullptr) return py::reinterpret_steal<py::object>(rank);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::int_(0);
    }
    return py::int_(0);
}

py::object require_interactive_session() {
    if (python::is_none(python::ns("termios"))) python::raise(PyExc_RuntimeError, kNoTermios);
    bool is_tty = streams_are_terminals();
    py::object rank = _distributed_rank();
    if (is_tty && rank.equal(py::int_(0))) {
        // The screens are drawn only where standard output can carry them;
        // a first frame that cannot be encoded would fail with the terminal
        // already taken over.
        if (std::optional<py::object> encoding = encoding_that_cannot_draw())
            python::raise(PyExc_RuntimeError,
                          kEncodingHead + py::repr(*encoding).cast<std::string>() + kEncodingTail);
        return py::none();
    }
    py::str reason = is_tty ? py::str("process rank is " + python::str(rank).cast<std::string>() + ", not 0")
                            : py::str("no interactive terminal is attached");
    python::raise(PyExc_RuntimeError, kRefusalHead + reason.cast<std::string>() + kRefusalTail);
}

}  // namespace rai::cfg
