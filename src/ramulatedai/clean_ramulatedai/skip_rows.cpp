/*
 * Builds, once per call, the pieces that turn skip-weight entries into mixing terms with as few
 * torch operations as the entry allows. ViewShape reads the call's shape once; each SkipEntry
 * holds a reference to it, so the shape must outlive the entries. The SkipEntry constructor picks
 * the cheapest way to reach row i, and term() then applies it to each output.
 */
#include "skip_rows.h"

#include <algorithm>

#include "members.h"
#include "names.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

// Gives -1 for anything but an exact int and for an int too large for long long, clearing that
// error; callers treat any negative result as "not a usable size".
long long whole_number(PyObject *value) {
    if (!PyLong_CheckExact(value)) return -1;
    long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return number;
}

constexpr size_t kFewSizes = 8;

}  // namespace

ViewShape::ViewShape(py::object shape) : shape_(std::move(shape)) {
    if (!PyList_CheckExact(shape_.ptr())) return;
    Py_ssize_t count = PyList_GET_SIZE(shape_.ptr());
    if (count == 0 || static_cast<size_t>(count) > kFewSizes) return;
    long long elements = 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *size = PyList_GET_ITEM(shape_.ptr(), i);
        long long number = whole_number(size);
        if (number < 0) {
            sizes_.clear();
            return;
        }
        // Guards the product against overflow; a zero size or an overflow makes it non-positive,
        // and it stays so, so elements_ ends at -1. For [2, 3, 4] it is 24.
        elements = number > 0 && elements <= (1LL << 62) / number ? elements * number : -1;
        sizes_.push_back(size);
    }
    elements_ = elements > 0 ? elements : -1;
    leading_ones_ = elements_ > 0;
    // The last size is free: [1, 1, 5] and [5] count as leading ones, [2, 5] does not.
    for (size_t i = 0; i + 1 < sizes_.size(); ++i)
        if (whole_number(sizes_[i]) != 1) leading_ones_ = false;
}

py::object ViewShape::view_with(PyObject *tensor, PyObject *lead) const {
    // Slot 0 stays empty; the call reads from args + 1: the tensor, then lead if given, then up to
    // kFewSizes sizes.
    PyObject *args[kFewSizes + 3] = {nullptr, tensor};
    Py_ssize_t count = 1;
    if (lead != nullptr) args[1 + count++] = lead;
    std::copy(sizes_.begin(), sizes_.end(), args + 1 + count);
    count += static_cast<Py_ssize_t>(sizes_.size());
    return call_method(names().view, args + 1, count, nullptr);
}

py::object ViewShape::view(PyObject *row) const {
    // A shape that is not whole numbers goes to torch as given, so torch raises its own error.
    if (sizes_.empty()) return call_method1(row, names().view, shape_.ptr());
    return view_with(row, nullptr);
}

py::object ViewShape::view_rows(PyObject *entry, PyObject *rows) const { return view_with(entry, rows); }

SkipEntry::SkipEntry(py::object entry, const ViewShape &shape, py::object device, Py_ssize_t rows)
    : entry_(std::move(entry)), shape_(shape), device_(std::move(device)) {
    if (!is_plain_tensor(entry_.ptr())) return;
    const Names &name = names();
    move_ = !equal(python::steal(PyObject_GetAttr(entry_.ptr(), name.device)).ptr(), device_.ptr());
    py::object sizes = python::steal(PyObject_GetAttr(entry_.ptr(), name.shape));
    if (!PyTuple_Check(sizes.ptr()) || PyTuple_GET_SIZE(sizes.ptr()) < 2) return;
    select_ = true;
    if (PyTuple_GET_SIZE(sizes.ptr()) != 2 || shape_.elements() < 0) return;
    PyObject *count = PyTuple_GET_ITEM(sizes.ptr(), 0);
    // For an entry of (4, 24), shape [2, 3, 4] and rows 3, this views it as (4, 2, 3, 4) and
    // unbinds four rows of (2, 3, 4).
    if (whole_number(count) < rows || whole_number(PyTuple_GET_ITEM(sizes.ptr(), 1)) != shape_.elements())
        return;
    if (shape_.leading_ones()) {
        rows_ = call_method1(entry_.ptr(), name.unbind, py::int_(0).ptr());
    } else {
        rows_ = call_method1(shape_.view_rows(entry_.ptr(), count).ptr(), name.unbind, py::int_(0).ptr());
        rows_viewed_ = true;
    }
}

namespace {

// Whether a row without the shape's leading ones broadcasts against
// `factor` to the very shape the viewed row does.
bool broadcasts_alike(PyObject *factor, Py_ssize_t dimensions) {
    // A shape of at most one dimension gives the row the same shape viewed or not.
    if (dimensions <= 1) return true;
    if (!is_plain_tensor(factor)) return false;
    py::object count = python::steal(PyObject_GetAttr(factor, names().ndim));
    return whole_number(count.ptr()) >= dimensions;
}

}  // namespace

py::object SkipEntry::term(Py_ssize_t index, PyObject *factor) const {
    py::object row;
    // An index past the unbound rows falls back to indexing the entry.
    if (rows_ && PyTuple_Check(rows_.ptr()) && index < PyTuple_GET_SIZE(rows_.ptr())) {
        row = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rows_.ptr(), index));
        if (!rows_viewed_ && !broadcasts_alike(factor, shape_.dimensions())) row = shape_.view(row.ptr());
    } else {
        py::object key = select_ ? python::steal(PyLong_FromSsize_t(index))
                                 : py::reinterpret_borrow<py::object>(row_key(index));
        row = shape_.view(python::steal(PyObject_GetItem(entry_.ptr(), key.ptr())).ptr());
    }
    if (move_) row = call_method1(row.ptr(), names().to, device_.ptr());
    return python::steal(PyNumber_Multiply(row.ptr(), factor));
}

}  // namespace rai::clean
