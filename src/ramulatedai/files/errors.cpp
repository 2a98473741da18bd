/*
 * Builds the texts and exceptions of the file layer's errors. error_of_file re-addresses an
 * OSError to the path being saved, and raise_as_error_of raises the result. with_message and
 * with_words rebuild an error with a longer message, and raise_with_left adds what a failure left
 * behind. caused_by chains every rebuilt error to the error it came from.
 */
#include "errors.h"

namespace rai::files {

namespace {

// `error` is told because of `cause`: its cause, and its context.
void caused_by(const py::object &error, py::handle cause) {
    // Both setters steal a reference, so each call takes its own new one from a separate borrow
    // and release.
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
}

}  // namespace

py::str quoted_name(py::handle path) { return py::repr(path); }

py::str reason_text(py::handle subject, py::handle what, py::handle outcome) {
    // A false outcome, such as an empty text or None, leaves out the "; " part.
    if (!python::truth(outcome)) return python::join({python::str(subject), py::str(" "), what});
    return python::join({python::str(subject), py::str(" "), what, py::str("; "), outcome});
}

void raise_object(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_error(PyObject *type, py::handle message, py::error_already_set *cause) {
    py::object error = py::handle(type)(message);
    if (cause != nullptr) caused_by(error, cause->value());
    raise_object(error);
}

int error_number(const py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object number = e.value().attr("errno");
    // An errno that is not an int, such as None, counts as no number, the same as a non-OSError.
    return PyLong_Check(number.ptr()) ? number.cast<int>() : 0;
}

py::object error_of_file(py::error_already_set &failure, py::handle path) {
    if (error_number(failure) == 0) return failure.value();
    py::object value = failure.value();
    py::object filename = value.attr("filename");
    // The error already names `path` when it has no second filename and its filename equals
    // `path`. Then it is returned unchanged, with no chained copy.
    if (python::is_none(value.attr("filename2")) && !python::is_none(filename) && filename.equal(path))
        return value;
    py::object error = py::handle(PyExc_OSError)(value.attr("errno"), value.attr("strerror"), path);
    caused_by(error, value);
    return error;
}

void raise_as_error_of(py::error_already_set &failure, py::handle path) {
    py::object error = error_of_file(failure, path);
    // An unchanged error is rethrown as the original, so its traceback stays.
    if (error.is(failure.value())) throw failure;
    raise_object(error);
}

void close_quietly(const py::object &os, py::handle fd) {
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set &) {
    }
}

void close_as_error_of(const py::object &os, py::handle fd, py::handle path) {
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set &e) {
        raise_as_error_of(e, path);
    }
}

py::object with_message(py::handle failure, py::handle message) {
    py::object error;
    // The kinds are tried from the failure's own type down to Exception. A kind is used only if
    // `failure` is an instance of it and it can be built from the message alone.
    for (py::handle kind :
         {py::handle(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr()))), py::handle(PyExc_OSError),
          py::handle(PyExc_ValueError), py::handle(PyExc_TypeError), py::handle(PyExc_Exception)}) {
        if (PyObject_IsInstance(failure.ptr(), kind.ptr()) != 1) continue;
        try {
            py::object made = kind(message);
            // A constructor may hand back an object that is not an instance of `kind`; that kind
            // is skipped.
            if (PyObject_IsInstance(made.ptr(), kind.ptr()) != 1) continue;
            error = made;
            break;
        } catch (py::error_already_set &e) {
            // A constructor that raises an ordinary error moves on to the next kind, while an
            // interrupt propagates.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // When no kind fits, the caller gets `failure` itself, without the message.
    if (!error) return py::reinterpret_borrow<py::object>(failure);
    // An OSError keeps its number, for a host that tells failures apart by it.
    if (PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1) error.attr("errno") = failure.attr("errno");
    caused_by(error, failure);
    return error;
}

py::str left_behind(py::handle path, const py::error_already_set &why) {
    py::object reason = why.matches(PyExc_OSError) ? py::object(why.value().attr("strerror")) : py::object();
    // A missing or None strerror falls back to the error's whole text.
    if (!reason || python::is_none(reason)) reason = python::str(why.value());
    return python::join({quoted_name(path), py::str(" was left behind (it could not be removed: "),
                         python::str(reason), py::str(")")});
}

py::object with_words(py::handle failure, const std::vector<py::str> &words) {
    if (words.empty()) return py::reinterpret_borrow<py::object>(failure);
    py::list parts;
    parts.append(python::str(failure));
    for (const py::str &each : words) parts.append(each);
    return with_message(failure, py::str("; ").attr("join")(parts));
}

void raise_with_left(py::error_already_set &failure, const std::vector<py::str> &left) {
    // A non-Exception such as KeyboardInterrupt is rethrown without the added words.
    if (left.empty() || !failure.matches(PyExc_Exception)) throw failure;
    raise_object(with_words(failure.value(), left));
}

}  // namespace rai::files
