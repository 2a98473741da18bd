#include "fit.h"

#include <algorithm>

#include "cells.h"
#include "style.h"

namespace rai::cfg {

namespace {

// `text` cut to `target` cells the way `p` gives way (keep_end: "…" and its
// end; keep_start: its start and "…"), the "…" in the style of what it
// stands for.
Styled cut_text(const Piece &p, const Styled &text, Py_ssize_t target) {
    if (p.give == Give::keep_end) {
        const Py_ssize_t from = kept_end_start(text, target);
        Styled kept(kEllipsis, p.look);
        kept.add(text.slice(from, text.length()));
        return kept;
    }
    const Py_ssize_t to = kept_start_end(text, target);
    Styled kept = text.slice(0, to);
    kept.add(Styled(kEllipsis, p.look));
    return kept;
}

}  // namespace

Piece piece(Styled text, Give give, std::vector<Step> steps) {
    Piece p;
    p.look = text.style_at(0);
    p.text = std::move(text);
    p.give = give;
    p.steps = std::move(steps);
    return p;
}

Piece blanks_piece(Py_ssize_t count, std::vector<Step> steps) {
    Piece p = piece(Styled::blanks(count), Give::blanks, std::move(steps));
    p.cells = count > 0 ? count : 0;
    return p;
}

Piece shorter_piece(std::vector<Styled> forms, std::vector<Step> steps) {
    Piece p = piece(forms.front(), Give::shorter, std::move(steps));
    forms.erase(forms.begin());
    p.forms = std::move(forms);
    return p;
}

void mark_piece(Piece &piece, Py_ssize_t start, Py_ssize_t end) {
    const Py_ssize_t n = piece.text.length();
    start = std::clamp<Py_ssize_t>(start, 0, n);
    end = std::clamp<Py_ssize_t>(end, start, n);
    if (start == end) return;
    // Out to the clusters that the span touches.
    Py_ssize_t from = start, to = end;
    if (!piece.text.one_cell_each()) {
        for (const Grapheme &g : piece.text.clusters()) {
            if (g.start <= start && start < g.start + g.length) from = g.start;
            if (g.start < end && end < g.start + g.length) to = g.start + g.length;
        }
    }
    piece.text.restyle(from, to, Style::match());
}

Styled fit_line(std::vector<Piece> &pieces, Py_ssize_t columns, bool *cut, const Styled *whole) {
    Py_ssize_t total = 0;
    for (Piece &p : pieces) {
        if (p.cells < 0) p.cells = p.text.cells();
        total += p.cells;
    }
    if (total <= columns && whole != nullptr) {
        if (cut) *cut = false;
        return *whole;
    }
    bool any = false;
    // The texts that were cut, as they were, in the order they were cut.
    std::vector<std::pair<size_t, Styled>> cut_texts;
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
                p.text = p.forms[p.next_form++];
                const Py_ssize_t now = p.text.cells();
                excess -= p.cells - now;
                p.cells = now;
                any = true;
                continue;
            }
            if (p.cells <= s.least || p.give == Give::none) continue;
            Py_ssize_t target = std::max(s.least, p.cells - excess);
            // A cut that would leave "…" alone, or a note cut at all, goes whole.
            if (p.give == Give::drop || (target < 2 && s.least == 0)) target = 0;
            if (target == 0) {
                p.text = Styled();
            } else if (p.give == Give::blanks) {
                p.text = Styled::blanks(target);
            } else {
                cut_texts.emplace_back(s.piece, p.text);
                p.text = cut_text(p, p.text, target);
            }
            const Py_ssize_t now = target == 0 ? 0 : p.text.cells();
            excess -= p.cells - now;
            p.cells = now;
            // Blanks that narrowed lose nothing of the line's text.
            if (p.give != Give::blanks) any = true;
        }
    }
    Py_ssize_t after = 0;
    for (const Piece &p : pieces) after += p.cells;
    // A piece that went whole, or took a shorter form, can free more than
    // the line was over: a text cut before it takes back what it can, the
    // last cut first, then the blanks that fill.
    for (auto c = cut_texts.rbegin(); c != cut_texts.rend() && after < columns; ++c) {
        Piece &p = pieces[c->first];
        const Styled &was = c->second;
        if (p.cells == 0) continue;
        const Py_ssize_t was_cells = was.cells();
        const Py_ssize_t target = std::min(was_cells, p.cells + columns - after);
        if (target <= p.cells) continue;
        p.text = target == was_cells ? was : cut_text(p, was, target);
        const Py_ssize_t now = p.text.cells();
        after += now - p.cells;
        p.cells = now;
    }
    if (after < columns && total > columns) {
        for (Piece &p : pieces) {
            if (!p.fills) continue;
            p.cells += columns - after;
            p.text = Styled::blanks(p.cells);
            after = columns;
            break;
        }
    }
    Styled line;
    for (const Piece &p : pieces) line.add(p.text);
    if (after > columns) {
        line = cut_to(line, columns);
        any = true;
    }
    if (cut) *cut = any;
    return line;
}

}  // namespace rai::cfg
