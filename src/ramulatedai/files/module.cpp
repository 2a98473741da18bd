// ramulatedai._files: the package's private module for its stand-in, its
// configuration module and its example: the one file layer and the one
// writer of printed text. Not part of the package's public interface.
//
// The layer reaches the system through the host modules bound here (os, and
// fcntl for one ioctl), looked up at each use, so that a test can stand in
// for any of its calls; its direct system calls are statx (status.h) and
// those of the folder locks (lock.h), whose letting go no Python code may
// cut short.
#include <memory>

#include "../_py/output.h"
#include "../_py/py.h"
#include "../_py/shown_text.h"
#include "check.h"
#include "errors.h"
#include "read.h"
#include "status.h"
#include "undo.h"
#include "write.h"

namespace py = pybind11;
namespace python = rai::python;
namespace files = rai::files;

namespace {

// A signal that arrived while the layer held it acts as the call returns.
template <class T>
T after_held_signals(T result) {
    // Runs only once the call's file work is complete, so a handler that raises here, such as
    // Ctrl-C's KeyboardInterrupt, replaces `result` with its exception after that work is finished
    // or undone, never part-way through.
    python::check_signals();
    return result;
}

}  // namespace

RAI_EXTENSION_MODULE(_files, m) {
    python::bind_namespace(m);
    py::options options;
    // Without this, pybind11 puts a generated signature line in front of each docstring; turning
    // it off shows the `py::doc` texts below exactly as written.
    options.disable_function_signatures();

    m.attr("__doc__") = "The package's file layer and its one writer of printed text (private).";
    // These modules are stored as attributes of this module, not captured in the lambdas, so
    // replacing one here redirects every later call that looks it up.
    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    m.attr("sys") = py::module_::import("sys");
    // The host has no `fcntl` module where the platform lacks it. Only an ImportError turns into
    // None; any other failure propagates and the module import itself fails.
    try {
        m.attr("fcntl") = py::module_::import("fcntl");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("fcntl") = py::none();
    }

    m.def(
        "shown_text", [](py::object text) { return python::shown_text(text); }, py::arg("text"),
        py::doc("The text as the package prints it: every character that str.isprintable() calls not\n"
                "printable (control characters, lone surrogates, invisible and bidirectional characters)\n"
                "in a visible escaped form; any other value unchanged."));
    m.def(
        "shown_lines", [](py::object text) { return python::shown_lines(text); }, py::arg("text"),
        py::doc("shown_text, with each line feed kept as the line end it is."));

    m.def(
        "quoted_name", [](py::object path) { return files::quoted_name(files::fs_path(path)); },
        py::arg("path"),
        py::doc("A file's name as every text of the package gives it: the repr of its path, whole on\n"
                "one line."));
    m.def(
        "status_of",
        [](py::object path) -> py::object {
            // An empty optional means there is no such file and becomes None. Any other error from
            // `status_of` propagates as the raised exception.
            auto status = files::status_of(files::fs_path(path));
            return status ? *status : py::none();
        },
        py::arg("path"),
        py::doc("os.stat(path), or None when there is no such file; any other error is raised."));
    m.def(
        "same_file", [](py::object a, py::object b) { return files::same_file(a, b); }, py::arg("a"),
        py::arg("b"),
        py::doc("Whether saves to the two paths write one file, as the layer opens them (links\n"
                "followed, no ~ expanded)."));

    py::class_<python::Output>(
        m, "Output",
        "The package's one writer on a text stream: text in its shown form and in the\n"
        "stream's encoding, control codes apart.")
        .def(py::init([](py::object stream) { return python::Output(stream); }), py::arg("stream"))
        .def(
            "text", [](python::Output &out, py::object text) { out.text(text); }, py::arg("text"),
            "Text in its shown form; line feeds stay line ends.")
        .def(
            "line", [](python::Output &out, py::object text) { out.line(text); }, py::arg("text"),
            "One line of text and its line end, in one write, flushed.")
        .def(
            "controls", [](python::Output &out, py::object codes) { out.controls(codes); }, py::arg("codes"),
            "The terminal's own codes, as they are, flushed.")
        .def(
            "frame", [](python::Output &out, py::object whole) { out.frame(whole); }, py::arg("frame"),
            "A whole frame in one write and one flush.")
        .def("flush", [](python::Output &out) { out.flush(); }, "Flush the stream.");

    m.def(
        "read_object",
        [](py::object path, py::object outcome, py::object not_an_object) -> py::object {
            // The path is converted once and that same object is both read and quoted, so a
            // refusal names the path in the form that was opened.
            py::object shown = files::fs_path(path);
            auto document =
                files::read_object(shown, files::quoted_name(shown), outcome, not_an_object.ptr());
            // `read_object` returns an empty optional for a missing file, which becomes None here.
            // Pending signals are checked only after the whole read and parse, including any
            // refusal raised before this point.
            return after_held_signals(document ? *document : py::none());
        },
        py::arg("path"), py::arg("outcome"), py::arg("not_an_object") = py::handle(PyExc_ValueError),
        py::doc("The JSON object a configuration file holds; None when there is no such file. A file\n"
                "that cannot be read as a JSON object raises an error naming it and ending in\n"
                "`outcome` (not_an_object, a ValueError by default, for a JSON value that is no object)."));

    m.def(
        "write_json",
        [](py::object path, py::object document, py::object outcome) {
            // `write_json` returns nothing, and `after_held_signals` needs a value to pass
            // through, so the signal check is made by hand on the next line with the same effect.
            files::write_json(path, document, outcome);
            python::check_signals();
        },
        py::arg("path"), py::arg("document"), py::arg("outcome"),
        py::doc("Write a configuration document as indented JSON, the file whole: either the old file\n"
                "or the new one, never a part. Errors name the file and end in `outcome`."));

    m.def(
        "update_json",
        [](py::object path, py::object change, py::object outcome, py::object not_an_object) {
            // The folder lock inside this call may wait for another writer. A signal that ends
            // that wait raises from inside the call, so the check on the next line only covers
            // signals held back during the file work itself.
            files::update_json(path, change, outcome, not_an_object.ptr());
            python::check_signals();
        },
        py::arg("path"), py::arg("change"), py::arg("outcome"),
        py::arg("not_an_object") = py::handle(PyExc_ValueError),
        py::doc("Read the configuration file at `path` as read_object does (None when there is no\n"
                "file), give the document to `change`, and write what it returns as write_json does\n"
                "(nothing when it returns None): one step, during which no other writer of the layer,\n"
                "in this process or another, writes a file in that folder. Where one does, a line\n"
                "says so and the step waits; a signal's handler may end the wait (Ctrl-C does)."));

    m.def(
        "refusal",
        [](py::object path) -> py::object {
            // An empty optional means the file can be saved, which becomes None. Otherwise the
            // reason is converted to a `py::object` before the signal check.
            auto reason = files::refusal(path);
            return after_held_signals(reason ? py::object(*reason) : py::none());
        },
        py::arg("path"),
        py::doc("Why a configuration file cannot be saved at `path`, or None when it can. Leaves\n"
                "nothing behind."));

    py::class_<files::SaveUnit>(m, "SaveUnit",
                                "The files of one save: their state before its first write, what each write\n"
                                "of the save wrote while it is open, and the undo.")
        .def(py::init([](py::list paths, py::object waiting) {
                 // The unit is built, taking its folder holds, before the signal check. If a
                 // handler raises, the `unique_ptr` destroys the unit before the exception leaves,
                 // so no Python object is ever left owning a half-used unit.
                 auto unit = std::make_unique<files::SaveUnit>(paths, waiting);
                 python::check_signals();
                 return unit;
             }),
             py::arg("paths"), py::arg("waiting") = py::none(),
             "Hold the folders of `paths` for the save (a line says so where it has to wait for\n"
             "another writer: `waiting`, called with it, or printed) and take their state.")
        .def(
            "close", [](files::SaveUnit &unit) { unit.close(); }, "The save is done.")
        .def(
            "note_writes",
            [](files::SaveUnit &unit) {
                // The check comes after `note_writes` so that a signal held back during its file
                // work acts only once the noting is complete.
                unit.note_writes();
                python::check_signals();
            },
            "What each file holds now is this save's (a host that writes its files on its own).")
        .def(
            "undo",
            [](files::SaveUnit &unit, py::object failure) { return after_held_signals(unit.undo(failure)); },
            py::arg("failure"), "Put back what this save wrote after `failure`; returns the error to raise.");
}
