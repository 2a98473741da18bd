#include "fit.h"

#include <algorithm>

#include "cells.h"
#include "pieces.h"
#include "style.h"
#include "wrap.h"

namespace rai::cfg {

const char *const kEllipsis = "\u2026";

namespace {

constexpr Py_UCS4 kEsc = 0x1B;

// Calls f(chars, n) on the characters of a str, whatever its kind.
template <typename F>
auto with_chars(PyObject *s, F &&f) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return f(PyUnicode_1BYTE_DATA(s), n);
        case PyUnicode_2BYTE_KIND:
            return f(PyUnicode_2BYTE_DATA(s), n);
        default:
            return f(PyUnicode_4BYTE_DATA(s), n);
    }
}

struct Sequence {
    Py_ssize_t start;
    Py_ssize_t cells;
};

std::vector<Sequence> sequences_of(PyObject *s) {
    std::vector<Sequence> out;
    with_chars(s, [&](const auto *chars, Py_ssize_t n) {
        each_sequence(chars, n, [&](Py_ssize_t start, Py_ssize_t cells) { out.push_back({start, cells}); });
        return 0;
    });
    return out;
}

py::str checked(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return host::str(text);
    return py::reinterpret_borrow<py::str>(text);
}

// Is there an SGR code (ESC "[" digits and ";" "m") at raw position i?
// Returns its end, or -1.
template <typename Char>
Py_ssize_t style_code_end(const Char *chars, Py_ssize_t n, Py_ssize_t i) {
    if (chars[i] != kEsc || i + 1 >= n || chars[i + 1] != '[') return -1;
    Py_ssize_t j = i + 2;
    while (j < n && ((chars[j] >= '0' && chars[j] <= '9') || chars[j] == ';')) ++j;
    return j < n && chars[j] == 'm' ? j + 1 : -1;
}

py::str restyled(const Piece &piece) {
    if (PyUnicode_GET_LENGTH(piece.text.ptr()) == 0) return py::str("");
    switch (piece.look) {
        case Look::dim:
            return dimmed(piece.text);
        case Look::colour:
            return py::reinterpret_borrow<py::str>(color_text(piece.text, piece.colour));
        default:
            return checked(piece.text);
    }
}

}  // namespace

py::str keep_start_cells(py::handle text_obj, Py_ssize_t cells) {
    py::str text = checked(text_obj);
    if (text_cells(text) <= cells) return text;
    if (cells <= 0) return py::str("");
    std::vector<Sequence> seqs = sequences_of(text.ptr());
    Py_ssize_t used = 0;
    size_t kept = 0;
    while (kept < seqs.size() && used + seqs[kept].cells <= cells - 1) used += seqs[kept++].cells;
    const Py_ssize_t end = kept < seqs.size() ? seqs[kept].start : PyUnicode_GET_LENGTH(text.ptr());
    return host::join({host::substring(text, 0, end), py::str(kEllipsis)});
}

py::str keep_end_cells(py::handle text_obj, Py_ssize_t cells) {
    py::str text = checked(text_obj);
    if (text_cells(text) <= cells) return text;
    if (cells <= 0) return py::str("");
    std::vector<Sequence> seqs = sequences_of(text.ptr());
    Py_ssize_t used = 0, start = PyUnicode_GET_LENGTH(text.ptr());
    for (auto s = seqs.rbegin(); s != seqs.rend(); ++s) {
        if (used + s->cells > cells - 1) break;
        used += s->cells;
        start = s->start;
    }
    return host::join({py::str(kEllipsis), host::substring(text, start, PyUnicode_GET_LENGTH(text.ptr()))});
}

py::str cut_styled_line(py::handle line_obj, Py_ssize_t columns, Py_ssize_t *cells_out) {
    py::str line = checked(line_obj);
    PyObject *s = line.ptr();
    // The visible characters and where each stands in the line.
    std::vector<Py_UCS4> plain;
    std::vector<Py_ssize_t> raw_of;
    bool any_code = false;
    with_chars(s, [&](const auto *chars, Py_ssize_t n) {
        plain.reserve(static_cast<size_t>(n));
        raw_of.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n;) {
            Py_ssize_t end = style_code_end(chars, n, i);
            if (end >= 0) {
                any_code = true;
                i = end;
                continue;
            }
            plain.push_back(chars[i]);
            raw_of.push_back(i);
            ++i;
        }
        return 0;
    });
    std::vector<Sequence> seqs;
    const Py_ssize_t visible = static_cast<Py_ssize_t>(plain.size());
    each_sequence(plain.data(), visible, [&](Py_ssize_t start, Py_ssize_t c) { seqs.push_back({start, c}); });
    Py_ssize_t total = 0;
    for (const Sequence &q : seqs) total += q.cells;
    if (total <= columns) {
        if (cells_out) *cells_out = total;
        return line;
    }
    if (columns <= 0) {
        if (cells_out) *cells_out = 0;
        return py::str("");
    }
    Py_ssize_t used = 0;
    size_t kept = 0;
    while (kept < seqs.size() && used + seqs[kept].cells <= columns - 1) used += seqs[kept++].cells;
    const Py_ssize_t raw_cut = raw_of[static_cast<size_t>(seqs[kept].start)];
    if (cells_out) *cells_out = used + 1;
    py::str head = host::substring(line, 0, raw_cut);
    return any_code ? host::join({head, py::str(kEllipsis), py::str("\x1b[0m")})
                    : host::join({head, py::str(kEllipsis)});
}

void wrap_hanging(py::list &rows, py::handle line, Py_ssize_t columns, Py_ssize_t hang) {
    if (visible_cells(line) <= columns || columns < 1) {
        rows.append(cut_styled_line(line, columns));
        return;
    }
    if (hang >= columns / 2) hang = 0;
    // The word wrapper drops the blanks a line starts with: they are put
    // back on its first row.
    py::str plain = py::reinterpret_borrow<py::str>(plain_text(line));
    Py_ssize_t lead = 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(plain.ptr());
    while (lead < n && PyUnicode_READ_CHAR(plain.ptr(), lead) == ' ') ++lead;
    if (lead > hang) lead = hang;
    py::list wrapped = py::reinterpret_borrow<py::list>(
        wrap_ansi_line_on_words(py::reinterpret_borrow<py::object>(line), py::int_(columns - hang)));
    py::str indent = pieces::spaces(hang);
    bool first = true;
    for (py::handle row : wrapped) {
        py::str text = first ? host::join({pieces::spaces(lead), checked(row)}) : host::join({indent, checked(row)});
        rows.append(cut_styled_line(text, columns));
        first = false;
    }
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
            if (p.cells <= s.least || p.give == Give::none) continue;
            Py_ssize_t target = std::max(s.least, p.cells - excess);
            // A cut that would leave "…" alone, or a note cut at all, goes whole.
            if (p.give == Give::drop || (target < 2 && s.least == 0)) target = 0;
            py::str text;
            if (target == 0)
                text = py::str("");
            else if (p.give == Give::blanks)
                text = pieces::spaces(target);
            else if (p.give == Give::keep_end)
                text = keep_end_cells(p.text, target);
            else
                text = keep_start_cells(p.text, target);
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
        py::object drawn = changed[i] ? py::object(restyled(p)) : p.styled;
        if (PyList_Append(parts.ptr(), drawn.ptr()) != 0) throw py::error_already_set();
    }
    py::str line = host::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    bool any = false;
    for (bool c : changed) any = any || c;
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
