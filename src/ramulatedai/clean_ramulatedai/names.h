// The attribute names the converted layers read at every call, made once.
//
// A name built from a C string at each look-up costs a new string and its
// hash; these are interned, so a dict look-up with them is a pointer test in
// the common case. They are made when the module loads and kept for the
// life of the process.
#pragma once

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

struct Names {
    PyObject *layer_array, *processor_array, *skip_weights, *view_tuple;
    PyObject *process_and_forward, *process_and_pre, *forward;
    PyObject *pre, *post, *view, *to, *device, *tolist, *numel, *is_cpu, *shape, *unbind, *ndim;
    PyObject *GNR, *nvc, *get_nrv_forward_function, *doing_threading, *Thread;
    PyObject *dunder_call, *dunder_getattr, *dunder_getattribute, *dunder_getitem, *dunder_len;
    PyObject *get_abs_string_index, *modules, *parameters, *buffers, *size;
};

const Names &names();
void make_names();

// str(index) for an index of a module container ("0", "1", ...), kept once made.
PyObject *index_name(Py_ssize_t index);

// The key (index, slice(None)) of `tensor[index, :]`, kept once made.
PyObject *row_key(Py_ssize_t index);

}  // namespace rai::clean
