// The rows of skip weights, viewed to the layer's shape and moved to an
// output's device, as the mixing of the outputs reads them at every call.
//
// Row i of an entry is `entry[i, :].view(shape).to(device)`, and the term it
// makes `row * output_i`. For a plain tensor (a torch.Tensor or nn.Parameter
// itself) the same terms come by fewer operations, which is most of what a
// small layer's mixing costs:
// - of two dimensions, whose rows hold as many elements as the shape
//   (whole numbers above 0): viewing the entry as (rows, *shape) once and
//   taking its rows apart (unbind) gives each row's view at once, for
//   splitting the second dimension is what viewing a row does;
// - the same, where the shape is (1, ..., 1, columns) and output_i, a plain
//   tensor, has at least as many dimensions as the shape: the rows need no
//   view at all, for the leading ones add nothing that broadcasting against
//   output_i does not add itself, so the product is the same tensor;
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
    // Its number of dimensions, where it is made of whole numbers.
    Py_ssize_t dimensions() const { return static_cast<Py_ssize_t>(sizes_.size()); }
    // Whether all its sizes but the last are 1.
    bool leading_ones() const { return leading_ones_; }

  private:
    py::object view_with(PyObject *tensor, PyObject *lead) const;

    py::object shape_;
    std::vector<PyObject *> sizes_;  // borrowed from shape_, when it is a list of ints
    long long elements_ = -1;
    bool leading_ones_ = false;
};

// The weights of one output, for the first `rows` earlier outputs.
class SkipEntry {
  public:
    SkipEntry(py::object entry, const ViewShape &shape, py::object device, Py_ssize_t rows);
    // entry[index, :].view(shape).to(device) * factor
    py::object term(Py_ssize_t index, PyObject *factor) const;

  private:
    py::object entry_;
    const ViewShape &shape_;
    py::object device_;
    py::object rows_;           // the rows taken apart at once, where the entry allows it
    bool rows_viewed_ = false;  // and viewed to the shape
    bool select_ = false;       // entry[i] selects the row
    bool move_ = true;          // the rows are on another device than the output
};

}  // namespace rai::clean
