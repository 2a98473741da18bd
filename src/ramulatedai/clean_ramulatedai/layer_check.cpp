/*
 * Decides whether a layer can be converted and, when it cannot, reports the first reason found as
 * a host exception type and a message. It checks, in order, that layer_array is present and is a
 * module whose class defines __len__ and __getitem__ and holds at least one layer. It then checks
 * that processor_array is a sequence other than a str or bytes, with exactly one entry per layer.
 * Last, every processor that processor_in_use counts must have both pre and post.
 */
#include "layer_check.h"

#include "members.h"
#include "names.h"
#include "wrapper.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

std::string type_name(PyObject *obj) { return Py_TYPE(obj)->tp_name; }

// The type's own lookup skips the instance dict, the same way len() and indexing find these
// special methods, so an attribute set on the instance does not count.
bool class_defines(PyObject *obj, PyObject *name) { return _PyType_Lookup(Py_TYPE(obj), name) != nullptr; }

// What a processor needs where the converted layer uses it.
std::optional<Unconvertible> processor_problem(PyObject *processor, const std::string &where) {
    // Only an AttributeError counts as missing; any other error raised while fetching the
    // attribute propagates.
    for (const char *operation : {"pre", "post"}) {
        if (!python::getattr_opt(processor, operation))
            return Unconvertible{PyExc_TypeError, "its " + where + " (" + type_name(processor) +
                                                      ") is not None and has no " + operation};
    }
    return std::nullopt;
}

}  // namespace

std::optional<Unconvertible> why_unconvertible(py::handle layer) {
    const Names &name = names();
    std::optional<py::object> layers = member_if_any(layer.ptr(), name.layer_array);
    if (!layers) return Unconvertible{PyExc_TypeError, "it has no layer_array"};
    // The layers must be registered modules of the layer (so that they are
    // saved and moved with it) that the converted layer can count and index.
    int is_module = PyObject_IsInstance(layers->ptr(), python::ns("nn").attr("Module").ptr());
    // A negative result means the instance check itself raised.
    if (is_module < 0) throw py::error_already_set();
    if (!is_module || !class_defines(layers->ptr(), name.dunder_len) ||
        !class_defines(layers->ptr(), name.dunder_getitem))
        return Unconvertible{PyExc_TypeError, "its layer_array (" + type_name(layers->ptr()) +
                                                  ") is not a module container such as torch.nn.ModuleList"};
    Py_ssize_t n = length(layers->ptr());
    if (n == 0) return Unconvertible{PyExc_ValueError, "its layer_array is empty: it has no final layer"};

    std::optional<py::object> processors = member_if_any(layer.ptr(), name.processor_array);
    if (!processors) return Unconvertible{PyExc_TypeError, "it has no processor_array"};
    // Text and bytes pass the sequence check and define __len__, so they are ruled out by name.
    if (!PySequence_Check(processors->ptr()) || PyUnicode_Check(processors->ptr()) ||
        PyBytes_Check(processors->ptr()) || !class_defines(processors->ptr(), name.dunder_len))
        return Unconvertible{PyExc_TypeError, "its processor_array (" + type_name(processors->ptr()) +
                                                  ") is not a sequence with one entry per layer"};
    Py_ssize_t count = length(processors->ptr());
    // For example, 3 layers and 2 processors give "its processor_array has a length of 2, its
    // layer_array of 3".
    if (count != n)
        return Unconvertible{PyExc_ValueError, "its processor_array has a length of " +
                                                   std::to_string(count) + ", its layer_array of " +
                                                   std::to_string(n)};

    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object processor = item(processors->ptr(), i);
        // The last layer is flagged to processor_in_use (i == 2 when n is 3); processors it does
        // not count are not checked.
        if (!processor_in_use(processor.ptr(), i == n - 1)) continue;
        // Checking stops at the first processor with a problem, and that processor's index goes
        // into the message.
        if (auto problem = processor_problem(processor.ptr(), "processor_array[" + std::to_string(i) + "]"))
            return problem;
    }
    return std::nullopt;
}

}  // namespace rai::clean
