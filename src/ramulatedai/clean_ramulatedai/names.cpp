/*
 * Interns the attribute names once into a single Names record, and keeps two caches, of index
 * strings and of row keys, that grow as needed and are never freed. make_names must run before
 * names() is read. index_name and row_key are called with the GIL held and a non-negative index.
 */
#include "names.h"

#include <vector>

namespace rai::clean {

namespace python = rai::python;

namespace {

Names made{};

PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

// Grown on demand under the GIL and never shrunk: a model's layers have few
// entries, so these stay small.
std::vector<PyObject *> &index_names() {
    // Allocated with new and never deleted, so the references it holds are never released.
    static auto *kept = new std::vector<PyObject *>();
    return *kept;
}

std::vector<PyObject *> &row_keys() {
    static auto *kept = new std::vector<PyObject *>();
    return *kept;
}

}  // namespace

const Names &names() { return made; }

void make_names() {
    made = Names{
        intern("layer_array"),
        intern("processor_array"),
        intern("skip_weights"),
        intern("view_tuple"),
        intern("process_and_forward"),
        intern("process_and_pre"),
        intern("forward"),
        intern("pre"),
        intern("post"),
        intern("view"),
        intern("to"),
        intern("device"),
        intern("tolist"),
        intern("numel"),
        intern("is_cpu"),
        intern("shape"),
        intern("unbind"),
        intern("ndim"),
        intern("GNR"),
        intern("nvc"),
        intern("get_nrv_forward_function"),
        intern("doing_threading"),
        intern("Thread"),
        intern("__call__"),
        intern("__getattr__"),
        intern("__getattribute__"),
        intern("__getitem__"),
        intern("__len__"),
        intern("_get_abs_string_index"),
        intern("_modules"),
        intern("_parameters"),
        intern("_buffers"),
        intern("_size"),
    };
}

PyObject *index_name(Py_ssize_t index) {
    std::vector<PyObject *> &kept = index_names();
    // Fills every index up to the requested one: index 2 on an empty cache makes "0", "1" and "2",
    // in that order.
    while (static_cast<Py_ssize_t>(kept.size()) <= index) {
        PyObject *name = PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(kept.size()));
        if (name == nullptr) throw py::error_already_set();
        PyUnicode_InternInPlace(&name);
        kept.push_back(name);
    }
    return kept[static_cast<size_t>(index)];
}

PyObject *row_key(Py_ssize_t index) {
    std::vector<PyObject *> &kept = row_keys();
    while (static_cast<Py_ssize_t>(kept.size()) <= index) {
        PyObject *all = PySlice_New(nullptr, nullptr, nullptr);
        if (all == nullptr) throw py::error_already_set();
        // The "N" format hands the slice's reference to the tuple, and the tuple's own reference
        // stays with the cache; row_key(1) is (1, slice(None, None, None)).
        PyObject *key = Py_BuildValue("(nN)", static_cast<Py_ssize_t>(kept.size()), all);
        if (key == nullptr) throw py::error_already_set();
        kept.push_back(key);
    }
    return kept[static_cast<size_t>(index)];
}

}  // namespace rai::clean
