#include "editor_frame.h"

#include <algorithm>

#include "../terminal/cells.h"

namespace rai::cfg {

namespace {

const char *const kCutMark = "\u2026";

}  // namespace

void EditorBody::add(Styled text, bool focus) { pieces_.push_back({std::move(text), focus, nullptr}); }

void EditorBody::add_field(const LineEdit &line) { pieces_.push_back({Styled(), true, &line}); }

// A field counts its characters as typed, and one more for the blank the
// cursor stands on at the end; its shown form may be longer, which only
// the drawn part is made into.
Py_ssize_t EditorBody::length(const Piece &piece) const {
    if (piece.field == nullptr) return piece.text.length();
    const LineEdit &line = *piece.field;
    return line.size() + (line.cursor() == line.size() ? 1 : 0);
}

Styled EditorBody::material(Py_ssize_t from, Py_ssize_t to, Py_ssize_t &focus_at) const {
    Styled out;
    Py_ssize_t base = 0;
    for (const Piece &piece : pieces_) {
        const Py_ssize_t n = length(piece);
        const Py_ssize_t lo = std::max<Py_ssize_t>(from - base, 0), hi = std::min(to - base, n);
        if (piece.field == nullptr) {
            if (piece.focus) focus_at = out.length();
            if (lo < hi) out.add(piece.text.slice(lo, hi));
        } else {
            const LineEdit &line = *piece.field;
            const Py_ssize_t cursor = line.cursor();
            if (lo < std::min(hi, cursor)) out.add(Styled::outside(line.slice(lo, std::min(hi, cursor))));
            if (lo <= cursor && cursor < hi) {
                focus_at = out.length();
                out.add(cursor < line.size()
                            ? Styled::outside(line.slice(cursor, cursor + 1), Style::inverse())
                            : Styled(" ", Style::inverse()));
            }
            if (std::max(lo, cursor + 1) < hi)
                out.add(Styled::outside(line.slice(std::max(lo, cursor + 1), hi)));
        }
        base += n;
    }
    return out;
}

Styled EditorBody::whole() const {
    Py_ssize_t focus_at = 0;
    Py_ssize_t total = 0;
    for (const Piece &piece : pieces_) total += length(piece);
    return material(0, total, focus_at);
}

StyledRows EditorBody::rows(Py_ssize_t columns, Py_ssize_t rows) const {
    Py_ssize_t total = 0, focus = 0;
    for (const Piece &piece : pieces_) {
        if (piece.focus) focus = total + (piece.field ? piece.field->cursor() : 0);
        total += length(piece);
    }
    rows = std::max<Py_ssize_t>(rows, 1);
    // A short line is drawn whole, word-wrapped under its indent, when it
    // fits.
    if (columns < 1 || total <= 2 * rows * columns) {
        StyledRows wrapped = wrap_styled(Styled("  ").add(whole()), columns, 2);
        if (columns < 1 || static_cast<Py_ssize_t>(wrapped.size()) <= rows) return wrapped;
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
    const Styled taken = material(from, to, focus_at);

    // Rows as [start, end) of the taken text, cut between clusters.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cuts;
    Py_ssize_t row_start = 0, used = 0, at = 0;
    for (const Grapheme &cluster : taken.clusters()) {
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

    StyledRows out;
    for (Py_ssize_t i = first; i < last; ++i) {
        const auto [start, end] = cuts[static_cast<size_t>(i)];
        Styled row(i == first && cut_before ? "\u2026 " : "  ");
        row.add(taken.slice(start, end));
        if (i == last - 1 && cut_after) row.add(kCutMark);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace rai::cfg
