// A line of text as the screens build it: the visible characters and the
// style of each run of them, apart. Styles are data here, not codes inside
// a string, so a row cut or wrapped anywhere still knows the style of its
// first character, widths are measured on the characters alone, and a
// frame can be compared with the one before it row by row.
//
// Text enters in one of two ways: text of our own (the screens' words,
// glyphs and numbers), as it is; or text from outside (ids, type names,
// values, file names, error texts), which is put in its shown form on the
// way in, so that nothing of it can act on the terminal. Codes appear only
// when a line is rendered for the terminal or for a function of the
// module's namespace, whose lines are strings with codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../_py/py.h"
#include "cells.h"

namespace rai::cfg {

namespace py = pybind11;

// A style: the SGR codes that open it (interned: one small number per
// distinct opening). The default style has no codes.
class Style {
  public:
    constexpr Style() = default;
    // The style opened by these codes (as they stand, one or more SGR codes).
    static Style opened_by(std::string_view codes);
    // A 24-bit foreground colour from a HexColor (six hexadecimal digits).
    // Both are no style while colours are off (NO_COLOR).
    static Style colour(const char *hex_color);
    static Style rgb(int red, int green, int blue);
    static Style colour(py::handle hex_color);
    static Style grey();
    // Inverse video stays under NO_COLOR: it is no colour.
    static Style inverse();
    // The part of a text a search matched: underlined, and in the accent
    // colour while colours are on.
    static Style match();

    bool plain() const { return id_ == 0; }
    const std::string &opening() const;
    bool operator==(Style other) const { return id_ == other.id_; }
    bool operator!=(Style other) const { return id_ != other.id_; }

  private:
    explicit Style(std::uint16_t id) : id_(id) {}
    std::uint16_t id_ = 0;
};

// The code that closes every span.
extern const char kReset[];
// What stands for the part of a text that a cut took away.
extern const char kEllipsis[];

// One SGR code recognised in a string: [start, end) of its raw characters.
// This is the one place that tells a style code from text: ESC, "[", a run
// of digits and ";", then "m"; every other escape sequence is text.
template <typename Char>
Py_ssize_t sgr_code_end(const Char *chars, Py_ssize_t n, Py_ssize_t i) {
    if (chars[i] != 0x1B || i + 1 >= n || chars[i + 1] != '[') return -1;
    Py_ssize_t j = i + 2;
    while (j < n && ((chars[j] >= '0' && chars[j] <= '9') || chars[j] == ';')) ++j;
    return j < n && chars[j] == 'm' ? j + 1 : -1;
}

// A string with codes taken apart: its visible characters, where each of
// them stands in the string, and the style open at each.
struct ScannedLine {
    std::u32string plain;
    std::vector<Py_ssize_t> raw_of;
    std::vector<Style> style_of;
    // Whether a style code stood before each visible character since the
    // one before it (a span ends or begins there).
    std::vector<bool> code_before;
    bool any_code = false;
};
ScannedLine scan_line(py::handle line);

class Styled {
  public:
    Styled() = default;
    // Text of our own, as it is.
    explicit Styled(std::u32string text, Style style = {});
    explicit Styled(const char *utf8, Style style = {});
    static Styled ours(py::handle text, Style style = {});
    // Text from outside, in its shown form: the only way such text enters.
    static Styled outside(py::handle text, Style style = {});
    // A line with codes, as the namespace's functions take it.
    static Styled parse(py::handle line);
    static Styled blanks(Py_ssize_t count);

    // Appends, each added piece its own span (spans are never merged, so a
    // line renders as the spans it was built from).
    Styled &add(const Styled &more);
    Styled &add(const char *utf8, Style style = {});
    Styled &add_blanks(Py_ssize_t count);

    const std::u32string &text() const { return text_; }
    Py_ssize_t length() const { return static_cast<Py_ssize_t>(text_.size()); }
    bool empty() const { return text_.empty(); }
    Py_ssize_t cells() const;
    // Is every character a cluster of one cell, told without a look-up?
    bool one_cell_each() const;
    std::vector<Grapheme> clusters() const;
    Style style_at(Py_ssize_t index) const;

    // Characters [from, to), each in the style it has here.
    Styled slice(Py_ssize_t from, Py_ssize_t to) const;
    // The same characters, all in one style.
    Styled in_style(Style style) const;
    // Characters [from, to) put in `style`.
    void restyle(Py_ssize_t from, Py_ssize_t to, Style style);
    // Without the white space at its end.
    Styled rstripped() const;
    // Leading blanks (U+0020).
    Py_ssize_t leading_blanks() const;

    // The line with its codes: each styled span opened with its codes and
    // closed with the reset.
    py::str render() const;
    void render_into(std::u32string &out) const;
    // The visible text alone.
    py::str plain() const;

    bool operator==(const Styled &other) const;
    bool operator!=(const Styled &other) const { return !(*this == other); }

  private:
    struct Run {
        Py_ssize_t end;  // one past its last character
        Style style;
    };
    void push(std::u32string_view text, Style style);

    std::u32string text_;
    std::vector<Run> runs_;
    // The cells of the text once measured (-1 until then): a frame asks a
    // line for them at each step that fits it, and measuring text beyond
    // U+02FF asks the library.
    mutable Py_ssize_t cells_ = 0;
};

using StyledRows = std::vector<Styled>;

// Characters as a host string.
using python::str_of;

// The clusters of a text of visible characters (see cells.h).
std::vector<Grapheme> clusters_of(const std::u32string &text);

// A line cut to `columns` cells: the line itself when it fits, else its
// first clusters and "…" in the style of what it stands for. `cut` tells
// whether it was cut.
Styled cut_to(const Styled &line, Py_ssize_t columns, bool *cut = nullptr);
// Where the kept part of a text cut to `cells` cells ends (the "…" after it
// takes the last cell), or starts (the "…" before it takes the first): a
// cut falls between clusters.
Py_ssize_t kept_start_end(const Styled &text, Py_ssize_t cells);
Py_ssize_t kept_end_start(const Styled &text, Py_ssize_t cells);

// How a line breaks into rows at blanks. The rows hold clusters [start,
// end); a blank at which a row breaks belongs to no row.
struct BreakRule {
    // The first row, like every other, starts at its first non-blank.
    bool skip_first_blanks = true;
    // Rows after the first are this much narrower (they start after that
    // many blanks).
    Py_ssize_t hang = 0;
    // A blank just past a full window ends the row there; otherwise the
    // row ends at the last blank inside its window, when it has one.
    bool break_at_edge_blank = false;
};
struct RowSpan {
    size_t start;
    size_t end;
};
// The one word wrapper: the rows of a line of `count` clusters, of which
// `is_blank` tells the blanks and `cells` the widths, in rows of `columns`
// cells (a cluster wider than a row takes a row of its own).
template <typename IsBlank, typename Cells>
std::vector<RowSpan> break_rows(size_t count, IsBlank is_blank, Cells cells, Py_ssize_t columns,
                                const BreakRule &rule) {
    std::vector<RowSpan> rows;
    size_t start = 0;
    bool first = true;
    while (start < count) {
        if (!first || rule.skip_first_blanks)
            while (start < count && is_blank(start)) ++start;
        if (start >= count) break;
        const Py_ssize_t width = first ? columns : columns - rule.hang;
        size_t max_end = start;
        Py_ssize_t used = 0;
        while (max_end < count && used + cells(max_end) <= width) used += cells(max_end++);
        if (max_end == start) ++max_end;
        size_t end = max_end;
        if (max_end < count && !(rule.break_at_edge_blank && is_blank(max_end))) {
            size_t split = max_end;
            while (split > start && !is_blank(split - 1)) --split;
            // The blank found lies at split - 1; a row never starts with it.
            if (split > start + 1) end = split - 1;
        }
        rows.push_back({start, end});
        start = end < count && is_blank(end) ? end + 1 : end;
        first = false;
    }
    return rows;
}

// A line wrapped at blanks into rows of at most `columns` cells, each row
// after the first starting with `hang` blanks (none when that would take
// half the width); a line that fits, or any line when `columns` < 1 (no
// width is known), is one row. Every row carries the style of its characters, so
// a style that is open where a row starts is open on that row too.
StyledRows wrap_styled(const Styled &line, Py_ssize_t columns, Py_ssize_t hang);

}  // namespace rai::cfg
