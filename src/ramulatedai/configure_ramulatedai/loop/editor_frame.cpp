#include "editor_frame.h"

#include <algorithm>

#include "../terminal/cells.h"
#include "../terminal/shown_text.h"
#include "../terminal/style.h"
#include "../terminal/wrap.h"

namespace rai::cfg {

namespace {

const char *const kCutMark = "\u2026";

py::str shown(py::handle text) { return py::reinterpret_borrow<py::str>(shown_text(text)); }

py::str concatenated(const py::list &parts) {
    return py::reinterpret_borrow<py::str>(host::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())));
}

py::str styled(const py::str &text, bool inverted) {
    return inverted ? py::reinterpret_borrow<py::str>(make_inverted_text(text)) : text;
}

}  // namespace

void EditorBody::add(py::str shown_text_, bool inverted, bool focus) {
    pieces_.push_back({std::move(shown_text_), inverted, focus, nullptr});
}

void EditorBody::add_field(const LineEdit &line) { pieces_.push_back({py::str(""), false, true, &line}); }

// A field counts its characters as typed, and one more for the blank the
// cursor stands on at the end; its shown form may be longer, which only
// the drawn part is made into.
Py_ssize_t EditorBody::length(const Piece &piece) const {
    if (piece.field == nullptr) return PyUnicode_GET_LENGTH(piece.text.ptr());
    const LineEdit &line = *piece.field;
    return line.size() + (line.cursor() == line.size() ? 1 : 0);
}

std::vector<EditorBody::Span> EditorBody::material(Py_ssize_t from, Py_ssize_t to,
                                                   Py_ssize_t &focus_at) const {
    std::vector<Span> spans;
    Py_ssize_t shown_length = 0;
    auto take = [&](py::str text, bool inverted) {
        shown_length += PyUnicode_GET_LENGTH(text.ptr());
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) spans.push_back({std::move(text), inverted});
    };
    Py_ssize_t base = 0;
    for (const Piece &piece : pieces_) {
        const Py_ssize_t n = length(piece);
        const Py_ssize_t lo = std::max<Py_ssize_t>(from - base, 0), hi = std::min(to - base, n);
        if (piece.field == nullptr) {
            if (piece.focus) focus_at = shown_length;
            if (lo < hi) take(host::substring(piece.text, lo, hi), piece.inverted);
        } else {
            const LineEdit &line = *piece.field;
            const Py_ssize_t cursor = line.cursor();
            if (lo < std::min(hi, cursor)) take(shown(line.slice(lo, std::min(hi, cursor))), false);
            if (lo <= cursor && cursor < hi) {
                focus_at = shown_length;
                take(cursor < line.size() ? shown(line.slice(cursor, cursor + 1)) : py::str(" "), true);
            }
            if (std::max(lo, cursor + 1) < hi) take(shown(line.slice(std::max(lo, cursor + 1), hi)), false);
        }
        base += n;
    }
    return spans;
}

py::str EditorBody::whole() const {
    Py_ssize_t focus_at = 0;
    Py_ssize_t total = 0;
    for (const Piece &piece : pieces_) total += length(piece);
    py::list parts;
    for (const Span &span : material(0, total, focus_at)) parts.append(styled(span.text, span.inverted));
    return concatenated(parts);
}

std::vector<py::str> EditorBody::rows(Py_ssize_t columns, Py_ssize_t rows) const {
    Py_ssize_t total = 0, focus = 0;
    for (const Piece &piece : pieces_) {
        if (piece.focus) focus = total + (piece.field ? piece.field->cursor() : 0);
        total += length(piece);
    }
    rows = std::max<Py_ssize_t>(rows, 1);
    std::vector<py::str> out;
    // A short line is drawn whole, word-wrapped, when it fits.
    if (columns < 1 || total <= 2 * rows * columns) {
        py::list wrapped = wrap_ansi_line_on_words(host::join({py::str("  "), whole()}), py::int_(columns));
        if (columns < 1 || host::len(wrapped) <= rows) {
            for (py::handle row : wrapped) out.push_back(py::reinterpret_borrow<py::str>(row));
            return out;
        }
    }

    // Rows of `width` cells: two for the indent (or a cut mark and a blank)
    // and one for a cut mark at the end. The part of the line taken starts
    // at a multiple of the row width, so that while the cursor moves the
    // rows keep their places and the text scrolls a whole row at a time.
    const Py_ssize_t width = std::max<Py_ssize_t>(1, columns - 3);
    const Py_ssize_t reach = rows * width + width;
    const Py_ssize_t from = std::max<Py_ssize_t>(0, focus - reach) / width * width;
    const Py_ssize_t to = std::min(total, focus + reach + 1);
    Py_ssize_t focus_at = 0;
    const std::vector<Span> spans = material(from, to, focus_at);
    py::list texts;
    for (const Span &span : spans) texts.append(span.text);
    py::str plain = concatenated(texts);

    // Rows as [start, end) of the taken text, cut between clusters.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cuts;
    Py_ssize_t row_start = 0, used = 0, at = 0;
    for (const Grapheme &cluster : graphemes_of(plain)) {
        if (used > 0 && used + cluster.cells > width) {
            cuts.emplace_back(row_start, at);
            row_start = at;
            used = 0;
        }
        used += cluster.cells;
        at += cluster.length;
    }
    cuts.emplace_back(row_start, at);
    const Py_ssize_t count = static_cast<Py_ssize_t>(cuts.size());
    Py_ssize_t focus_row = count - 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (focus_at < cuts[static_cast<size_t>(i)].second) {
            focus_row = i;
            break;
        }
    }
    const Py_ssize_t first =
        std::clamp<Py_ssize_t>(focus_row - rows / 2, 0, std::max<Py_ssize_t>(0, count - rows));
    const Py_ssize_t last = std::min(count, first + rows);
    const bool cut_before = from > 0 || first > 0;
    const bool cut_after = to < total || last < count;

    for (Py_ssize_t i = first; i < last; ++i) {
        const auto [start, end] = cuts[static_cast<size_t>(i)];
        py::list parts;
        parts.append(py::str(i == first && cut_before ? std::string(kCutMark) + " " : std::string("  ")));
        Py_ssize_t offset = 0;
        for (const Span &span : spans) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(span.text.ptr());
            const Py_ssize_t lo = std::max(start, offset), hi = std::min(end, offset + n);
            if (lo < hi)
                parts.append(styled(host::substring(span.text, lo - offset, hi - offset), span.inverted));
            offset += n;
            if (offset >= end) break;
        }
        if (i == last - 1 && cut_after) parts.append(py::str(kCutMark));
        out.push_back(concatenated(parts));
    }
    return out;
}

}  // namespace rai::cfg
