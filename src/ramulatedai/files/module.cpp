// ramulatedai._files: the package's private module for its stand-in and its
// example. It holds the one file layer through which every configuration
// file is read, checked, written and put back, and the one shown form in
// which text from outside is printed. Not part of the package's public
// interface.
#include "../_py/py.h"
#include "../_py/shown_text.h"

namespace py = pybind11;
namespace host = rai::host;

RAI_EXTENSION_MODULE(_files, m) {
    host::bind_namespace(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("__doc__") = "The package's file layer and the shown form of outside text (private).";
    m.attr("os") = py::module_::import("os");

    m.def(
        "shown_text", [](py::object text) { return host::shown_text(text); }, py::arg("text"),
        py::doc("The text as the package prints it: every character that str.isprintable() calls not\n"
                "printable (control characters, lone surrogates, invisible and bidirectional characters)\n"
                "in a visible escaped form; any other value unchanged."));
    m.def(
        "shown_lines", [](py::object text) { return host::shown_lines(text); }, py::arg("text"),
        py::doc("shown_text, with each line feed kept as the line end it is."));
}
