#include "guard.h"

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
        py::object sys = host::ns("sys");
        if (!host::truth(sys.attr("stdin").attr("isatty")())) return false;
        return host::truth(sys.attr("stdout").attr("isatty")());
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError) || e.matches(PyExc_OSError))
            return false;
        throw;
    }
}

}  // namespace

py::object _distributed_rank() {
    py::object get = host::ns("os").attr("environ").attr("get");
    for (const char *name : kRankVariables) {
        py::object value = get(name);
        if (host::is_none(value)) continue;
        PyObject *rank = PyNumber_Long(value.ptr());
        if (rank != nullptr) return py::reinterpret_steal<py::object>(rank);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::int_(0);
    }
    return py::int_(0);
}

py::object require_interactive_session() {
    if (host::is_none(host::ns("termios"))) host::raise(PyExc_RuntimeError, kNoTermios);
    bool is_tty = streams_are_terminals();
    py::object rank = _distributed_rank();
    if (is_tty && rank.equal(py::int_(0))) return py::none();
    py::str reason = is_tty ? py::str("process rank is " + host::str(rank).cast<std::string>() + ", not 0")
                            : py::str("no interactive terminal is attached");
    host::raise(PyExc_RuntimeError, kRefusalHead + reason.cast<std::string>() + kRefusalTail);
}

}  // namespace rai::cfg
