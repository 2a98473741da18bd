#include "cells.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

namespace rai::cfg {

namespace {

bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Cells of clusters of one character, by blocks of code points, and of
// longer clusters by their text. Plain data: nothing here refers to a host
// object, so nothing is left to release after the interpreter has gone.
constexpr int kBlockBits = 8;
constexpr Py_UCS4 kBlockSize = 1u << kBlockBits;
constexpr signed char kUnknown = -1;
std::unique_ptr<signed char[]> single_cells[0x110000 >> kBlockBits];
std::unordered_map<std::u32string, Py_ssize_t> cluster_cells;

py::module_ library() { return py::module_::import("wcwidth"); }

Py_ssize_t measured(py::handle cluster) {
    return std::max<Py_ssize_t>(0, library().attr("width")(cluster).cast<Py_ssize_t>());
}

Py_ssize_t cells_of_one(Py_UCS4 c, py::handle cluster) {
    if (c < kFirstMeasured || is_control(c)) return 1;
    std::unique_ptr<signed char[]> &block = single_cells[c >> kBlockBits];
    if (!block) {
        block = std::make_unique<signed char[]>(kBlockSize);
        std::fill(block.get(), block.get() + kBlockSize, kUnknown);
    }
    signed char &cells = block[c & (kBlockSize - 1)];
    if (cells == kUnknown) cells = static_cast<signed char>(measured(cluster));
    return cells;
}

Py_ssize_t cells_of_cluster(PyObject *cluster) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(cluster);
    const int kind = PyUnicode_KIND(cluster);
    const void *data = PyUnicode_DATA(cluster);
    if (n == 1) return cells_of_one(PyUnicode_READ(kind, data, 0), cluster);
    std::u32string key(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) key[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    auto found = cluster_cells.find(key);
    if (found != cluster_cells.end()) return found->second;
    const Py_ssize_t cells = measured(cluster);
    cluster_cells.emplace(std::move(key), cells);
    return cells;
}

// How many characters at the start of the text are clusters of one cell
// each, told without a look-up: those before the first character at or
// above U+0300 (or a carriage return), but the one just before it, which
// that character may join.
Py_ssize_t plain_prefix(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t i = 0;
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *chars = static_cast<const Py_UCS1 *>(data);
        while (i < n && is_one_cell_character(chars[i])) ++i;
    } else {
        while (i < n) {
            if (!is_one_cell_character(PyUnicode_READ(kind, data, i))) break;
            ++i;
        }
    }
    return i == n ? n : (i > 0 ? i - 1 : 0);
}

PyObject *checked_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) python::raise(PyExc_TypeError, "expected a text");
    return text.ptr();
}

}  // namespace

// Only the stretches of a text around characters at or above U+0300 (or a
// carriage return) are cut by wcwidth: each such run with the character
// before it, which the run may join, and the one after it, which may be a
// base of the next run or else begins a new cluster whatever the run ends
// with. Everything between the stretches is clusters of one character.
std::vector<Grapheme> graphemes_of(py::handle text) {
    PyObject *s = checked_text(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto measured = [&](Py_ssize_t i) { return !is_one_cell_character(PyUnicode_READ(kind, data, i)); };
    std::vector<Grapheme> clusters;
    clusters.reserve(static_cast<size_t>(n));
    py::object iter_graphemes;
    Py_ssize_t i = 0;
    while (i < n) {
        if (!measured(i) && (i + 1 >= n || !measured(i + 1))) {
            clusters.push_back({i, 1, 1});
            ++i;
            continue;
        }
        const Py_ssize_t start = i;
        Py_ssize_t j = measured(i) ? i : i + 1;
        Py_ssize_t end = n;
        while (true) {
            while (j < n && measured(j)) ++j;
            if (j >= n) break;
            if (j + 1 < n && measured(j + 1)) {
                ++j;
                continue;
            }
            end = j + 1;
            break;
        }
        if (!iter_graphemes) iter_graphemes = library().attr("iter_graphemes");
        Py_ssize_t at = start;
        for (py::handle cluster : iter_graphemes(text, start, end)) {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(cluster.ptr());
            clusters.push_back({at, length, cells_of_cluster(cluster.ptr())});
            at += length;
        }
        i = end;
    }
    return clusters;
}

bool one_cell_each(py::handle text) {
    return plain_prefix(checked_text(text)) == PyUnicode_GET_LENGTH(text.ptr());
}

Py_ssize_t text_cells(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return python::len(text);
    if (one_cell_each(text)) return PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t cells = 0;
    for (const Grapheme &cluster : graphemes_of(text)) cells += cluster.cells;
    return cells;
}

Py_ssize_t text_cells(std::initializer_list<py::handle> texts) {
    py::list pieces;
    Py_ssize_t other = 0;
    for (py::handle text : texts) {
        if (PyUnicode_Check(text.ptr()))
            pieces.append(text);
        else
            other += python::len(text);
    }
    return text_cells(python::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()))) + other;
}

}  // namespace rai::cfg
