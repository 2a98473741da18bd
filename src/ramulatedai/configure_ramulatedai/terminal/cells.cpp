#include "cells.h"

#include <memory>

namespace rai::cfg {

namespace {

constexpr int kBlockBits = 8;
constexpr Py_UCS4 kBlockSize = 1u << kBlockBits;
constexpr size_t kBlockCount = 0x110000 >> kBlockBits;

// The widths of each block of code points, looked up when a character of
// the block is first measured. Plain bytes: nothing here refers to a host
// object, so nothing is left to release after the interpreter has gone.
std::unique_ptr<unsigned char[]> blocks[kBlockCount];

bool text_is_one_of(PyObject *text, const char *a, const char *b) {
    return PyUnicode_Check(text) &&
           (PyUnicode_CompareWithASCIIString(text, a) == 0 || PyUnicode_CompareWithASCIIString(text, b) == 0);
}

py::object called_with(const py::object &function, Py_UCS4 c) {
    py::object character = host::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    return host::steal(PyObject_CallOneArg(function.ptr(), character.ptr()));
}

const unsigned char *block_of(Py_UCS4 c) {
    std::unique_ptr<unsigned char[]> &block = blocks[c >> kBlockBits];
    if (block) return block.get();
    py::module_ unicodedata = py::module_::import("unicodedata");
    py::object category = unicodedata.attr("category");
    py::object east_asian_width = unicodedata.attr("east_asian_width");
    auto widths = std::make_unique<unsigned char[]>(kBlockSize);
    const Py_UCS4 first = c & ~(kBlockSize - 1);
    for (Py_UCS4 i = 0; i < kBlockSize; ++i) {
        const Py_UCS4 code_point = first + i;
        if (text_is_one_of(called_with(category, code_point).ptr(), "Mn", "Me"))
            widths[i] = 0;
        else if (text_is_one_of(called_with(east_asian_width, code_point).ptr(), "W", "F"))
            widths[i] = 2;
        else
            widths[i] = 1;
    }
    block = std::move(widths);
    return block.get();
}

template <typename Char>
Py_ssize_t cells_of(const Char *chars, Py_ssize_t n) {
    Py_ssize_t cells = 0;
    for (Py_ssize_t i = 0; i < n; ++i) cells += cell_width(chars[i]);
    return cells;
}

}  // namespace

int measured_cell_width(Py_UCS4 c) {
    if (c > 0x10ffff) return 1;
    return block_of(c)[c & (kBlockSize - 1)];
}

Py_ssize_t text_cells(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) return host::len(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return n;  // all below U+0100: one cell each
        case PyUnicode_2BYTE_KIND:
            return cells_of(PyUnicode_2BYTE_DATA(s), n);
        default:
            return cells_of(PyUnicode_4BYTE_DATA(s), n);
    }
}

}  // namespace rai::cfg
