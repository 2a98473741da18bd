#include "read.h"

#include <cmath>
#include <string>

#include "../_py/held_signals.h"
#include "errors.h"
#include "status.h"

namespace rai::files {

using namespace pybind11::literals;

namespace {

// How much one read of a file asks for.
constexpr Py_ssize_t kReadSize = 1 << 16;

// Text as a text-mode open reads it from these bytes.
py::object decoded(const py::bytes &data) {
    py::object io = py::module_::import("io");
    return io.attr("TextIOWrapper")(io.attr("BytesIO")(data)).attr("read")();
}

// Whether JSON text nests arrays and objects more than kMaxJsonDepth levels
// deep; brackets inside strings (escaped quotation marks included) do not
// count. One pass over the characters.
bool nested_too_deeply(const py::object &text) {
    PyObject *s = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) != 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t depth = 0;
    bool in_string = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character, a quotation mark or not
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// json.loads that takes only what strict JSON holds: NaN and the infinities
// (which the host's json would read as numbers, and which nothing can write
// back as JSON) raise a ValueError. So does a name given twice in one object:
// the host's json would keep the last value without a word, and the next save
// would write that one alone, losing the other. The first such name is kept
// in `twice` for the refusal to name.
py::object strict_loads(const py::object &text, std::optional<py::object> &twice) {
    py::cpp_function refuse_constant([](py::str name) -> py::object {
        python::raise(PyExc_ValueError, name.cast<std::string>() + " is not a number JSON allows");
    });
    py::cpp_function finite_float([](py::str literal) -> py::object {
        py::object number = python::steal(PyNumber_Float(literal.ptr()));
        if (std::isinf(PyFloat_AsDouble(number.ptr())))
            python::raise(PyExc_ValueError, literal.cast<std::string>() + " is too large for a number");
        return number;
    });
    py::cpp_function unique_names([&twice](py::list pairs) -> py::object {
        py::dict object;
        for (py::handle pair : pairs) {
            PyObject *name = PyTuple_GET_ITEM(pair.ptr(), 0);
            int known = PyDict_Contains(object.ptr(), name);
            if (known < 0) throw py::error_already_set();
            if (known) {
                twice = py::reinterpret_borrow<py::object>(name);
                python::raise(PyExc_ValueError, "a name is given twice in one object");
            }
            if (PyDict_SetItem(object.ptr(), name, PyTuple_GET_ITEM(pair.ptr(), 1)) != 0)
                throw py::error_already_set();
        }
        return std::move(object);
    });
    return python::ns("json").attr("loads")(text, "parse_constant"_a = refuse_constant,
                                            "parse_float"_a = finite_float,
                                            "object_pairs_hook"_a = unique_names);
}

[[noreturn]] void refuse(PyObject *type, py::handle subject, py::handle what, py::handle outcome,
                         py::error_already_set *cause = nullptr) {
    raise_error(type, reason_text(subject, what, outcome), cause);
}

// "<what> (<the error's text>)"
py::str with_error(const char *what, const py::error_already_set &e) {
    return python::join({py::str(what), py::str(" ("), python::str(e.value()), py::str(")")});
}

}  // namespace

std::optional<FileNode> read_node(py::handle path) {
    std::optional<py::object> status = status_of(path);
    if (!status) return std::nullopt;
    // Never opened: a device may act on an open.
    if (!is_regular(*status)) return FileNode{*status, py::object()};
    py::object os = python::ns("os");
    python::HeldSignals held;  // the descriptor is closed again whatever arrives
    py::object fd;
    try {
        // Without blocking: a named pipe swapped in since the look-up opens
        // at once instead of waiting for a writer, and is refused below.
        fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK") | os.attr("O_NOCTTY"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return std::nullopt;
        throw;
    }
    FileNode node;
    py::list chunks;
    try {
        node.status = os.attr("fstat")(fd);
        if (is_regular(node.status)) {
            while (true) {
                py::object chunk = os.attr("read")(fd, kReadSize);
                if (python::len(chunk) == 0) break;
                chunks.append(chunk);
            }
        }
    } catch (py::error_already_set &e) {
        close_quietly(os, fd);
        raise_as_error_of(e, path);
    }
    close_as_error_of(os, fd, path);
    if (is_regular(node.status)) node.data = py::bytes("").attr("join")(chunks);
    return node;
}

std::optional<py::object> read_object(py::handle path, py::handle subject, py::handle outcome,
                                      PyObject *not_an_object) {
    std::optional<FileNode> node = read_node(path);
    if (!node) return std::nullopt;
    refuse_no_file(path, node->status, subject, outcome);
    py::bytes data = node->data;
    py::object text;
    try {
        text = decoded(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        refuse(PyExc_ValueError, subject, with_error("cannot be read as text", e), outcome, &e);
    }
    if (nested_too_deeply(text))
        refuse(PyExc_ValueError, subject,
               py::str("is nested too deeply to be read (arrays and objects more than " +
                       std::to_string(kMaxJsonDepth) + " levels deep)"),
               outcome);
    if (!python::truth(text.attr("strip")())) return py::object(py::dict());
    py::object document;
    std::optional<py::object> twice;
    try {
        document = strict_loads(text, twice);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RecursionError))
            refuse(PyExc_ValueError, subject, py::str("is nested too deeply to be read"), outcome, &e);
        if (!e.matches(PyExc_ValueError)) throw;
        if (twice)
            refuse(PyExc_ValueError, subject,
                   python::join({py::str("gives the name "),
                                 python::str(python::ns("json").attr("dumps")(*twice)),
                                 py::str(" twice in one object, so which value it means cannot be told")}),
                   outcome, &e);
        refuse(PyExc_ValueError, subject, with_error("does not hold valid JSON", e), outcome, &e);
    }
    if (!PyDict_Check(document.ptr()))
        refuse(not_an_object, subject, py::str("does not hold a JSON object"), outcome);
    return document;
}

}  // namespace rai::files
