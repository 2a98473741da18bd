// The rows of skip weights, viewed to the layer's shape and moved to an
// output's device, as the mixing of the outputs reads them at every call.
//
// Row i of an entry is `entry[i, :].view(shape).to(device)`. For a plain
// tensor (a torch.Tensor or nn.Parameter itself) the same views come by
// fewer operations, which is most of what a small layer's mixing costs:
// - of two dimensions, whose rows hold as many elements as the shape
//   (whole numbers above 0): viewing the entry as (rows, *shape) once and
//   taking its rows apart (unbind) gives each row's view at once, for
//   splitting the second dimension is what viewing a row does;
// - of more dimensions: `entry[i]` selects the row as `entry[i, :]` does,
//   without the index tuple;
// - on the output's device already: `to` would return the row itself.
// Anything else goes the way it is written, and so fails, where it must,
// with the host's own error.
#pragma once

#include <vector>

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// The shape of one call, from view_tuple.tolist().
class ViewShape {
  public:
    explicit ViewShape(py::object shape);
    // row.view(shape).
    py::object view(PyObject *row) const;
    // entry.view(rows, *shape), for a shape of whole numbers.
    py::object view_rows(PyObject *entry, PyObject *rows) const;
    // The number of elements the shape holds, or -1 unless it is made of
    // whole numbers above 0.
    long long elements() const { return elements_; }

  private:
    py::object view_with(PyObject *tensor, PyObject *lead) const;

    py::object shape_;
    std::vector<PyObject *> sizes_;  // borrowed from shape_, when it is a list of ints
    long long elements_ = -1;
};

// The weights of one output, for the first `rows` earlier outputs.
class SkipEntry {
  public:
    SkipEntry(py::object entry, const ViewShape &shape, py::object device, Py_ssize_t rows);
    // entry[index, :].view(shape).to(device)
    py::object row(Py_ssize_t index) const;

  private:
    py::object entry_;
    const ViewShape &shape_;
    py::object device_;
    py::object rows_;      // the rows viewed at once, where the entry allows it
    bool select_ = false;  // entry[i] selects the row
    bool move_ = true;     // the rows are on another device than the output
};

}  // namespace rai::clean
