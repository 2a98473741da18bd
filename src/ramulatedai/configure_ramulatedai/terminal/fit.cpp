#include "fit.h"

#include <algorithm>

#include "cells.h"
#include "pieces.h"
#include "style.h"
#include "styled.h"
#include "wrap.h"

namespace rai::cfg {

const char *const kEllipsis = "\u2026";

namespace {

struct Sequence {
    Py_ssize_t start;
    Py_ssize_t cells;
};

// The grapheme clusters of a text with their cells: a row is cut only
// between them.
std::vector<Sequence> sequences_of(PyObject *s) {
    std::vector<Sequence> out;
    for (const Grapheme &g : graphemes_of(py::handle(s))) out.push_back({g.start, g.cells});
    return out;
}

py::str checked(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return host::str(text);
    return py::reinterpret_borrow<py::str>(text);
}

py::str in_look(const py::str &text, Look look, py::handle colour) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return text;
    switch (look) {
        case Look::dim:
            return dimmed(text);
        case Look::colour:
            return py::reinterpret_borrow<py::str>(
                color_text(text, py::reinterpret_borrow<py::object>(colour)));
        default:
            return text;
    }
}

// The piece's text in its look, its marked part drawn as a search match.
py::str restyled(const Piece &piece) {
    py::str text = checked(piece.text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const Py_ssize_t from = std::clamp<Py_ssize_t>(piece.mark_start, 0, n);
    const Py_ssize_t to = std::clamp<Py_ssize_t>(piece.mark_end, from, n);
    if (from == to) return in_look(text, piece.look, piece.colour);
    return host::join({in_look(host::substring(text, 0, from), piece.look, piece.colour),
                       match_marked(host::substring(text, from, to)),
                       in_look(host::substring(text, to, n), piece.look, piece.colour)});
}

// Where the kept part of a text that is cut to `cells` cells ends (the
// "…" after it takes the last cell), or starts (the "…" before it takes the
// first).
Py_ssize_t kept_start_end(const py::str &text, Py_ssize_t cells) {
    std::vector<Sequence> seqs = sequences_of(text.ptr());
    Py_ssize_t used = 0;
    size_t kept = 0;
    while (kept < seqs.size() && used + seqs[kept].cells <= cells - 1) used += seqs[kept++].cells;
    return kept < seqs.size() ? seqs[kept].start : PyUnicode_GET_LENGTH(text.ptr());
}

Py_ssize_t kept_end_start(const py::str &text, Py_ssize_t cells) {
    std::vector<Sequence> seqs = sequences_of(text.ptr());
    Py_ssize_t used = 0, start = PyUnicode_GET_LENGTH(text.ptr());
    for (auto s = seqs.rbegin(); s != seqs.rend(); ++s) {
        if (used + s->cells > cells - 1) break;
        used += s->cells;
        start = s->start;
    }
    return start;
}

}  // namespace

py::str keep_start_cells(py::handle text_obj, Py_ssize_t cells) {
    py::str text = checked(text_obj);
    if (text_cells(text) <= cells) return text;
    if (cells <= 0) return py::str("");
    return host::join({host::substring(text, 0, kept_start_end(text, cells)), py::str(kEllipsis)});
}

py::str cut_styled_line(py::handle line_obj, Py_ssize_t columns, Py_ssize_t *cells_out) {
    py::str line = checked(line_obj);
    Styled styled = Styled::parse(line);
    bool cut = false;
    Styled kept = cut_to(styled, columns, &cut);
    if (cells_out) *cells_out = kept.cells();
    return cut ? kept.render() : line;
}

void wrap_hanging(py::list &rows, py::handle line_obj, Py_ssize_t columns, Py_ssize_t hang) {
    py::str line = checked(line_obj);
    Styled styled = Styled::parse(line);
    if (columns < 1 || styled.cells() <= columns) {
        rows.append(cut_styled_line(line, columns));
        return;
    }
    for (const Styled &row : wrap_styled(styled, columns, hang)) rows.append(row.render());
}

Piece plain_piece(py::handle text, Give give, std::vector<Step> steps) {
    Piece p;
    p.text = checked(text);
    p.styled = p.text;
    p.give = give;
    p.steps = std::move(steps);
    return p;
}

Piece dim_piece(py::handle text, Give give, std::vector<Step> steps) {
    Piece p = plain_piece(text, give, std::move(steps));
    p.look = Look::dim;
    p.styled = PyUnicode_GET_LENGTH(p.text.ptr()) == 0 ? py::str("") : dimmed(p.text);
    return p;
}

Piece styled_piece(py::handle text, py::handle styled, Look look, py::handle colour, Give give,
                   std::vector<Step> steps) {
    Piece p = plain_piece(text, give, std::move(steps));
    p.styled = py::reinterpret_borrow<py::object>(styled);
    p.look = look;
    p.colour = py::reinterpret_borrow<py::object>(colour);
    return p;
}

Piece blanks_piece(Py_ssize_t count, std::vector<Step> steps) {
    Piece p = plain_piece(pieces::spaces(count), Give::blanks, std::move(steps));
    p.cells = count > 0 ? count : 0;
    return p;
}

Piece shorter_piece(std::vector<std::pair<py::object, py::object>> forms, std::vector<Step> steps) {
    Piece p = plain_piece(forms.front().first, Give::shorter, std::move(steps));
    p.styled = forms.front().second;
    forms.erase(forms.begin());
    p.forms = std::move(forms);
    return p;
}

void mark_piece(Piece &piece, Py_ssize_t start, Py_ssize_t end) {
    py::str text = checked(piece.text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    start = std::clamp<Py_ssize_t>(start, 0, n);
    end = std::clamp<Py_ssize_t>(end, start, n);
    if (start == end) return;
    // Out to the clusters that the span touches.
    Py_ssize_t from = start, to = end;
    if (!one_cell_each(text)) {
        for (const Grapheme &g : graphemes_of(text)) {
            if (g.start <= start && start < g.start + g.length) from = g.start;
            if (g.start < end && end < g.start + g.length) to = g.start + g.length;
        }
    }
    piece.mark_start = from;
    piece.mark_end = to;
    piece.styled = restyled(piece);
}

py::str fit_line(std::vector<Piece> &pieces, Py_ssize_t columns, bool *cut, py::handle whole) {
    Py_ssize_t total = 0;
    for (Piece &p : pieces) {
        if (p.cells < 0) p.cells = text_cells(p.text);
        total += p.cells;
    }
    if (total <= columns && whole) {
        if (cut) *cut = false;
        return py::reinterpret_borrow<py::str>(whole);
    }
    std::vector<bool> changed(pieces.size(), false);
    if (total > columns) {
        struct Order {
            int order;
            size_t piece;
            Py_ssize_t least;
        };
        std::vector<Order> steps;
        for (size_t i = 0; i < pieces.size(); ++i)
            for (const Step &s : pieces[i].steps) steps.push_back({s.order, i, s.least});
        std::stable_sort(steps.begin(), steps.end(),
                         [](const Order &a, const Order &b) { return a.order < b.order; });
        Py_ssize_t excess = total - columns;
        for (const Order &s : steps) {
            if (excess <= 0) break;
            Piece &p = pieces[s.piece];
            if (p.give == Give::shorter) {
                if (p.next_form >= p.forms.size()) continue;
                const auto &[text, styled] = p.forms[p.next_form++];
                Py_ssize_t now = text_cells(text);
                excess -= p.cells - now;
                p.cells = now;
                p.text = text;
                p.styled = styled;
                changed[s.piece] = true;
                continue;
            }
            if (p.cells <= s.least || p.give == Give::none) continue;
            Py_ssize_t target = std::max(s.least, p.cells - excess);
            // A cut that would leave "…" alone, or a note cut at all, goes whole.
            if (p.give == Give::drop || (target < 2 && s.least == 0)) target = 0;
            py::str text;
            if (target == 0) {
                text = py::str("");
                p.mark_start = p.mark_end = 0;
            } else if (p.give == Give::blanks) {
                text = pieces::spaces(target);
            } else if (p.give == Give::keep_end) {
                // The "…" takes the first character; the mark moves with
                // what is kept of it.
                py::str whole = checked(p.text);
                const Py_ssize_t from = kept_end_start(whole, target);
                text = host::join(
                    {py::str(kEllipsis), host::substring(whole, from, PyUnicode_GET_LENGTH(whole.ptr()))});
                p.mark_start = std::max(p.mark_start, from) - from + 1;
                p.mark_end = std::max(p.mark_end - from + 1, p.mark_start);
            } else {
                py::str whole = checked(p.text);
                const Py_ssize_t to = kept_start_end(whole, target);
                text = host::join({host::substring(whole, 0, to), py::str(kEllipsis)});
                p.mark_end = std::min(p.mark_end, to);
                p.mark_start = std::min(p.mark_start, p.mark_end);
            }
            Py_ssize_t now = target == 0 ? 0 : text_cells(text);
            excess -= p.cells - now;
            p.cells = now;
            p.text = text;
            changed[s.piece] = true;
        }
    }
    py::list parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece &p = pieces[i];
        py::object drawn = changed[i] && p.give != Give::shorter ? py::object(restyled(p)) : p.styled;
        if (PyList_Append(parts.ptr(), drawn.ptr()) != 0) throw py::error_already_set();
    }
    py::str line = host::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    // Blanks that narrowed lose nothing of the line's text.
    bool any = false;
    for (size_t i = 0; i < pieces.size(); ++i) any = any || (changed[i] && pieces[i].give != Give::blanks);
    Py_ssize_t after = 0;
    for (const Piece &p : pieces) after += p.cells;
    if (after > columns) {
        line = cut_styled_line(line, columns);
        any = true;
    }
    if (cut) *cut = any;
    return line;
}

}  // namespace rai::cfg
