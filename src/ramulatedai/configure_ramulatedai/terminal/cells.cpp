#include "cells.h"

#include <memory>

namespace rai::cfg {

namespace {

constexpr Py_UCS4 kZeroWidthJoiner = 0x200D;
constexpr Py_UCS4 kTextSelector = 0xFE0E;
constexpr Py_UCS4 kEmojiSelector = 0xFE0F;
constexpr Py_UCS4 kFirstIndicator = 0x1F1E6, kLastIndicator = 0x1F1FF;
constexpr Py_UCS4 kFirstSkinTone = 0x1F3FB, kLastSkinTone = 0x1F3FF;

// The properties of a character, one byte: its own cells (0, 1 or 2) and
// what it does in a sequence.
constexpr unsigned char kCellsMask = 0x3;
constexpr unsigned char kWidensWithEmojiSelector = 1 << 2;  // one cell, two with U+FE0F after it
constexpr unsigned char kNarrowsWithTextSelector = 1 << 3;  // two cells, one with U+FE0E after it
constexpr unsigned char kTakesSkinTone = 1 << 4;            // a skin tone after it adds nothing
constexpr unsigned char kVirama = 1 << 5;                   // joins the next consonant to its conjunct
constexpr unsigned char kSpacingMark = 1 << 6;              // widens its base's sequence to two cells

constexpr int kBlockBits = 8;
constexpr Py_UCS4 kBlockSize = 1u << kBlockBits;
constexpr size_t kBlockCount = 0x110000 >> kBlockBits;

// The properties of each block of code points, read when a character of the
// block is first measured. Plain bytes: nothing here refers to a host
// object, so nothing is left to release after the interpreter has gone.
std::unique_ptr<unsigned char[]> blocks[kBlockCount];

// wcswidth of the given characters.
int wcswidth_of(const py::object &wcswidth, std::initializer_list<Py_UCS4> chars) {
    py::object text = host::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.begin(),
                                                            static_cast<Py_ssize_t>(chars.size())));
    return host::steal(PyObject_CallOneArg(wcswidth.ptr(), text.ptr())).cast<int>();
}

// What wcwidth says of one character: its wcwidth (one cell below U+0300
// and for a control character), and for each way a character acts in a
// sequence, the wcswidth of the shortest text that shows it. The joiner and
// the selectors are steps of the meter itself and keep their own width only.
unsigned char properties_from(const py::object &wcwidth, const py::object &wcswidth, Py_UCS4 c) {
    py::object character = host::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    int cells = host::steal(PyObject_CallOneArg(wcwidth.ptr(), character.ptr())).cast<int>();
    if (c < kFirstMeasuredCharacter || cells < 0) cells = 1;
    unsigned char p = static_cast<unsigned char>(cells);
    if (c == kZeroWidthJoiner || c == kTextSelector || c == kEmojiSelector) return p;
    if (cells > 0) {
        if (cells == 1 && wcswidth_of(wcswidth, {c, kEmojiSelector}) == 2) p |= kWidensWithEmojiSelector;
        if (cells == 2 && wcswidth_of(wcswidth, {c, kTextSelector}) == 1) p |= kNarrowsWithTextSelector;
        if (wcswidth_of(wcswidth, {c, kFirstSkinTone}) == cells) p |= kTakesSkinTone;
    } else if (wcswidth_of(wcswidth, {0x4E2D, c, 'a'}) == 2) {
        p |= kVirama;  // the wide base and the letter make one conjunct of two cells, not three
    } else if (wcswidth_of(wcswidth, {'a', c}) == 2) {
        p |= kSpacingMark;
    }
    return p;
}

const unsigned char *block_of(Py_UCS4 c) {
    std::unique_ptr<unsigned char[]> &block = blocks[c >> kBlockBits];
    if (block) return block.get();
    py::module_ library = py::module_::import("wcwidth");
    py::object wcwidth = library.attr("wcwidth");
    py::object wcswidth = library.attr("wcswidth");
    auto properties = std::make_unique<unsigned char[]>(kBlockSize);
    const Py_UCS4 first = c & ~(kBlockSize - 1);
    for (Py_UCS4 i = 0; i < kBlockSize; ++i) properties[i] = properties_from(wcwidth, wcswidth, first + i);
    block = std::move(properties);
    return block.get();
}

inline unsigned char properties_of(Py_UCS4 c) { return block_of(c)[c & (kBlockSize - 1)]; }

template <typename Char>
void take_all(CellMeter &meter, const Char *chars, Py_ssize_t from, Py_ssize_t n) {
    for (Py_ssize_t i = from; i < n; ++i) meter.take(chars[i]);
}

template <typename Char>
Py_ssize_t cells_of(const Char *chars, Py_ssize_t n) {
    const Py_ssize_t narrow = narrow_run(chars, n);
    if (narrow == n) return n;
    CellMeter meter;
    take_all(meter, chars, narrow, n);
    return narrow + meter.cells();
}

}  // namespace

// The steps of wcwidth's wcswidth, one character at a time.
bool CellMeter::take(Py_UCS4 c) {
    if (joined_) {
        joined_ = false;
        return false;
    }
    const bool lone_indicator_before = lone_indicator_;
    lone_indicator_ = false;
    if (c == kZeroWidthJoiner) {
        if (!after_virama_) {
            base_ &= static_cast<unsigned char>(~kNarrowsWithTextSelector);
            joined_ = true;
        }
        return false;
    }
    if (c == kEmojiSelector && base_open_) {
        if (base_ & kWidensWithEmojiSelector) open_ = 2;
        base_open_ = false;
        return false;
    }
    if (c == kTextSelector && base_open_) {
        if (base_ & kNarrowsWithTextSelector) --done_;
        base_open_ = false;
        return false;
    }
    if (c >= kFirstIndicator && c <= kLastIndicator) {
        lone_indicator_ = !lone_indicator_before;
        if (lone_indicator_before) {
            base_ = properties_of(c);  // the second indicator of a flag
            return false;
        }
    } else if (c >= kFirstSkinTone && c <= kLastSkinTone && (base_ & kTakesSkinTone)) {
        return false;
    }
    const unsigned char p = properties_of(c);
    const int cells = p & kCellsMask;
    if (cells > 0) {
        const bool begins = !after_virama_;
        if (begins) {
            done_ += open_;
            open_ = cells;
        } else {
            open_ = 2;
        }
        base_ = p;
        base_open_ = true;
        after_virama_ = false;
        return begins;
    }
    if (p & kVirama) {
        after_virama_ = true;
        return false;
    }
    if (base_open_ && (p & kSpacingMark)) {
        open_ = 2;
        base_open_ = false;
    }
    after_virama_ = false;
    return false;
}

void CellMeter::take_text(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return take_all(*this, PyUnicode_1BYTE_DATA(text), 0, n);
        case PyUnicode_2BYTE_KIND:
            return take_all(*this, PyUnicode_2BYTE_DATA(text), 0, n);
        default:
            return take_all(*this, PyUnicode_4BYTE_DATA(text), 0, n);
    }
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

Py_ssize_t text_cells(std::initializer_list<py::handle> texts) {
    Py_ssize_t narrow = 0;
    bool all_narrow = true;
    for (py::handle text : texts) {
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_KIND(text.ptr()) != PyUnicode_1BYTE_KIND) {
            all_narrow = false;
            break;
        }
        narrow += PyUnicode_GET_LENGTH(text.ptr());
    }
    if (all_narrow) return narrow;
    CellMeter meter;
    Py_ssize_t other = 0;
    for (py::handle text : texts) {
        if (PyUnicode_Check(text.ptr()))
            meter.take_text(text.ptr());
        else
            other += host::len(text);
    }
    return meter.cells() + other;
}

}  // namespace rai::cfg
