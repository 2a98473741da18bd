// Widths in terminal cells, as the wcwidth library's wcswidth measures text.
//
// Text is measured sequence by sequence, not character by character: an
// emoji selector (U+FE0F) after a base that has an emoji form widens it to
// two cells and a text selector (U+FE0E) narrows a wide one to one; a skin
// tone after an emoji base adds nothing; two regional indicators make one
// flag of two cells; a zero-width joiner joins the character after it to
// the sequence before; a spacing mark widens its base's sequence to two
// cells, and a consonant after a virama joins the conjunct before it.
// Characters that wcwidth calls ambiguous take one cell.
//
// The properties of each character are read from wcwidth (its wcwidth, and
// its wcswidth of the small sequences that show what the character does to
// its neighbours), imported on first need and read once per block of code
// points. Characters below U+0300 take one cell each, control characters
// among them (the texts measured are shown forms, which hold none), and a
// text made of them only is measured by its length without a look-up.
#pragma once

#include <initializer_list>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// Below this code point every character takes one cell.
constexpr Py_UCS4 kFirstMeasuredCharacter = 0x300;

// Measures a text fed one character at a time.
class CellMeter {
  public:
    // Takes the next character; true when it begins a new sequence after
    // the ones before it (the first character of a text begins the first
    // sequence whatever it is).
    bool take(Py_UCS4 c);
    // Every character of a text, in order (style codes are not skipped).
    void take_text(PyObject *text);
    // Cells of the characters taken so far.
    Py_ssize_t cells() const { return done_ + open_; }

  private:
    Py_ssize_t done_ = 0;        // cells of the sequences before the open one
    int open_ = 0;               // cells of the open sequence
    unsigned char base_ = 0;     // properties of the base of the open sequence
    bool base_open_ = false;     // a selector or a spacing mark still acts on the base
    bool after_virama_ = false;  // the next character that takes cells joins the conjunct
    bool lone_indicator_ = false;
    bool joined_ = false;        // the character after a zero-width joiner
};

// How many characters at the start of chars[0, n) take one cell each and
// begin a sequence each, told without a look-up: all n when every one is
// below U+0300, else those before the first one above it but the last,
// which that one may act on (a digit before U+FE0F).
template <typename Char>
Py_ssize_t narrow_run(const Char *chars, Py_ssize_t n) {
    Py_ssize_t i = 0;
    while (i < n && chars[i] < kFirstMeasuredCharacter) ++i;
    return i == n ? n : (i > 0 ? i - 1 : 0);
}

// Calls sequence(start, cells) for each measured sequence of chars[0, n), in
// order; the cells of all of them add up to the cells of the whole text.
template <typename Char, typename Sequence>
void each_sequence(const Char *chars, Py_ssize_t n, Sequence &&sequence) {
    const Py_ssize_t narrow = narrow_run(chars, n);
    for (Py_ssize_t i = 0; i < narrow; ++i) sequence(i, 1);
    if (narrow == n) return;
    CellMeter meter;
    Py_ssize_t start = narrow;
    Py_ssize_t start_cells = 0;
    for (Py_ssize_t i = narrow; i < n; ++i) {
        const Py_ssize_t before = meter.cells();
        if (meter.take(chars[i]) && i > start) {
            sequence(start, before - start_cells);
            start = i;
            start_cells = before;
        }
    }
    sequence(start, meter.cells() - start_cells);
}

// Cells a text takes as it stands (style codes are not skipped here); the
// length of any value that is not a text.
Py_ssize_t text_cells(py::handle text);
// Cells the texts take written one after another: a sequence may run on
// from one into the next.
Py_ssize_t text_cells(std::initializer_list<py::handle> texts);

}  // namespace rai::cfg
