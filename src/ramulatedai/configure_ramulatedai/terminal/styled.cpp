/*
 * Turns styles and lines into data and back again. Each Style is a number into one table of
 * opening codes for the whole process, so equal openings compare equal by number. scan_line reads
 * a string with SGR codes into its visible characters and the style open at each, and parse groups
 * these into runs. A Styled keeps its characters together with runs whose ends rise strictly, each
 * run non-empty. render writes each run as its opening, its characters and, when it has codes, the
 * reset. Widths come from clusters and are cached, and cut_to and wrap_styled cut only between
 * clusters.
 */
#include "styled.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "../../_py/shown_text.h"
#include "style.h"

namespace rai::cfg {

// scan_line treats this code, and also "\x1b[m", as closing every open code. render_into appends
// it without its terminating NUL.
const char kReset[] = "\x1b[0m";
const char kEllipsis[] = "\u2026";

namespace {

// The openings of every style met, by number; 0 is no style. Plain data,
// kept for the life of the process.
struct StyleTable {
    // Entry 0 is the empty opening, so a default Style has no codes, and opened_by("") gives 0.
    std::vector<std::string> openings{std::string()};
    std::unordered_map<std::string, std::uint16_t> numbers{{std::string(), 0}};
};

StyleTable &styles() {
    // The table is built on first use. numbers maps each opening back to its index in openings, so
    // the same codes always get the same id.
    static StyleTable *table = new StyleTable();  // never destroyed: styles outlive every frame
    return *table;
}

// rgb_code(255, 128, 0, "") gives "\x1b[38;2;255;128;0m". The prefix "4;" gives
// "\x1b[4;38;2;255;128;0m", which is underline and colour in one code.
std::string rgb_code(int red, int green, int blue, const char *prefix) {
    return std::string("\x1b[") + prefix + "38;2;" + std::to_string(red) + ";" + std::to_string(green) + ";" +
           std::to_string(blue) + "m";
}

// Reads the first six characters as three pairs, so "ff8000" gives 255, 128 and 0. Any characters
// after the sixth are ignored.
std::string colour_code(const char *hex, const char *prefix) {
    int parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const int hi = hex_digit(static_cast<unsigned char>(hex[2 * k]));
        // The low digit is read only when the high one is valid, so a NUL that ends a short string
        // stops the reading at that NUL.
        const int lo = hi < 0 ? -1 : hex_digit(static_cast<unsigned char>(hex[2 * k + 1]));
        if (hi < 0 || lo < 0) python::raise(PyExc_ValueError, std::string("not a HexColor: ") + hex);
        parts[k] = hi * 16 + lo;
    }
    return rgb_code(parts[0], parts[1], parts[2], prefix);
}

void append_utf8(std::u32string &out, const char *utf8) { out += python::chars_of(py::str(utf8)); }

}  // namespace

// A new opening gets the next free id, which is the table's size at that point. The first opening
// after "" gets 1.
Style Style::opened_by(std::string_view codes) {
    StyleTable &table = styles();
    std::string key(codes);
    auto found = table.numbers.find(key);
    if (found != table.numbers.end()) return Style(found->second);
    const auto id = static_cast<std::uint16_t>(table.openings.size());
    table.openings.push_back(key);
    table.numbers.emplace(std::move(key), id);
    return Style(id);
}

// Returns the default style while colours are off. Style::rgb makes no such check.
Style Style::colour(const char *hex_color) {
    if (!colours_on()) return Style();
    return opened_by(colour_code(hex_color, ""));
}

Style Style::rgb(int red, int green, int blue) { return opened_by(rgb_code(red, green, blue, "")); }

Style Style::colour(py::handle hex_color) {
    std::string hex = python::str(hex_color).cast<std::string>();
    // A text shorter than six characters is refused here, with the whole text in the message.
    if (hex.size() < 6) python::raise(PyExc_ValueError, "not a HexColor: " + hex);
    return colour(hex.c_str());
}

Style Style::grey() { return colours_on() ? opened_by("\x1b[90m") : Style(); }

Style Style::inverse() { return opened_by("\x1b[7m"); }

Style Style::match() {
    // Under NO_COLOR a match is only underlined. Otherwise it gets one code that underlines it and
    // also colours it in the accent colour.
    if (!colours_on()) return opened_by("\x1b[4m");
    std::string accent = python::str(python::ns("COLOR_ACCENT")).cast<std::string>();
    if (accent.size() < 6) python::raise(PyExc_ValueError, "not a HexColor: " + accent);
    return opened_by(colour_code(accent.c_str(), "4;"));
}

const std::string &Style::opening() const { return styles().openings[id_]; }

ScannedLine scan_line(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) python::raise(PyExc_TypeError, "expected a text line");
    ScannedLine out;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    // Each SGR code changes the open style, and the character after it records that a code stood
    // before it. raw_of keeps where each visible character stood in the raw string. Codes after
    // the last character set any_code but add no entry.
    auto scan = [&](const auto *chars) {
        out.plain.reserve(static_cast<size_t>(n));
        out.raw_of.reserve(static_cast<size_t>(n));
        std::string open;
        Style style;
        bool code = false;
        for (Py_ssize_t i = 0; i < n;) {
            const Py_ssize_t end = sgr_code_end(chars, n, i);
            if (end >= 0) {
                std::string one;
                // A code holds only ESC, "[", digits, ";" and "m", so narrowing each character to
                // char is exact.
                for (Py_ssize_t k = i; k < end; ++k) one.push_back(static_cast<char>(chars[k]));
                // Codes pile up until a reset. "\x1b[1m" followed by "\x1b[31m" opens the single
                // style "\x1b[1m\x1b[31m", while the reset empties it.
                open = (one == kReset || one == "\x1b[m") ? std::string() : open + one;
                style = Style::opened_by(open);
                code = out.any_code = true;
                i = end;
                continue;
            }
            out.plain.push_back(static_cast<char32_t>(chars[i]));
            out.raw_of.push_back(i);
            out.style_of.push_back(style);
            out.code_before.push_back(code);
            code = false;
            ++i;
        }
    };
    // The string is read in its own storage width, with no copy to UCS4 first.
    switch (PyUnicode_KIND(line.ptr())) {
        case PyUnicode_1BYTE_KIND:
            scan(PyUnicode_1BYTE_DATA(line.ptr()));
            break;
        case PyUnicode_2BYTE_KIND:
            scan(PyUnicode_2BYTE_DATA(line.ptr()));
            break;
        default:
            scan(PyUnicode_4BYTE_DATA(line.ptr()));
    }
    return out;
}

Styled::Styled(std::u32string text, Style style) { push(text, style); }

Styled::Styled(const char *utf8, Style style) {
    std::u32string text;
    append_utf8(text, utf8);
    push(text, style);
}

Styled Styled::ours(py::handle text, Style style) {
    return Styled(python::chars_of(PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text)
                                                               : python::str(text)),
                  style);
}

Styled Styled::outside(py::handle text, Style style) {
    py::str as_text = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : python::str(text);
    // The text is put in its shown form before it becomes characters of the line.
    return Styled(python::chars_of(python::shown_text(as_text)), style);
}

Styled Styled::parse(py::handle line) {
    ScannedLine scanned = scan_line(line);
    Styled out;
    out.text_ = std::move(scanned.plain);
    // text_ was filled directly, bypassing push, so the default 0 cells must be marked as not
    // measured.
    out.cells_ = -1;
    for (size_t i = 0; i < out.text_.size(); ++i) {
        // A code between two characters ends a span there, even when the
        // style it leaves is the same.
        if (out.runs_.empty() || scanned.code_before[i] || out.runs_.back().style != scanned.style_of[i])
            out.runs_.push_back({static_cast<Py_ssize_t>(i) + 1, scanned.style_of[i]});
        else
            out.runs_.back().end = static_cast<Py_ssize_t>(i) + 1;
    }
    return out;
}

Styled Styled::blanks(Py_ssize_t count) {
    // A negative count gives an empty line.
    return Styled(std::u32string(static_cast<size_t>(std::max<Py_ssize_t>(count, 0)), U' '));
}

void Styled::push(std::u32string_view text, Style style) {
    // Empty text adds no run, which keeps every run non-empty.
    if (text.empty()) return;
    text_.append(text);
    cells_ = -1;
    runs_.push_back({static_cast<Py_ssize_t>(text_.size()), style});
}

Styled &Styled::add(const Styled &more) {
    // A cluster never reaches back across a character below U+0300 (see
    // graphemes_of), so the cells of such a join are the sum of both.
    if (cells_ >= 0 && (more.empty() || is_one_cell_character(more.text_.front())))
        cells_ += more.cells();
    else
        cells_ = -1;
    const Py_ssize_t base = length();
    text_ += more.text_;
    // The piece's run ends are shifted by this line's length, so an end of 2 on a line of 5
    // becomes 7.
    for (const Run &run : more.runs_) runs_.push_back({base + run.end, run.style});
    return *this;
}

Styled &Styled::add(const char *utf8, Style style) { return add(Styled(utf8, style)); }

Styled &Styled::add_blanks(Py_ssize_t count) { return add(blanks(count)); }

bool Styled::one_cell_each() const { return std::all_of(text_.begin(), text_.end(), is_one_cell_character); }

std::vector<Grapheme> clusters_of(const std::u32string &text) {
    // When every character is one cell, each character becomes its own cluster and the grapheme
    // library is not asked.
    if (std::all_of(text.begin(), text.end(), is_one_cell_character)) {
        std::vector<Grapheme> out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) out.push_back({static_cast<Py_ssize_t>(i), 1, 1});
        return out;
    }
    return graphemes_of(str_of(text));
}

std::vector<Grapheme> Styled::clusters() const { return clusters_of(text_); }

Py_ssize_t Styled::cells() const {
    if (cells_ >= 0) return cells_;
    if (one_cell_each()) return cells_ = length();
    Py_ssize_t total = 0;
    for (const Grapheme &g : graphemes_of(str_of(text_))) total += g.cells;
    return cells_ = total;
}

Style Styled::style_at(Py_ssize_t index) const {
    // Finds the first run ending after index, which is the run that holds it. With run ends 3 and
    // 5, index 3 falls in the second run, and index 5 or more gives the default style.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](Py_ssize_t i, const Run &r) { return i < r.end; });
    return run == runs_.end() ? Style() : run->style;
}

Styled Styled::slice(Py_ssize_t from, Py_ssize_t to) const {
    from = std::clamp<Py_ssize_t>(from, 0, length());
    to = std::clamp<Py_ssize_t>(to, from, length());
    Styled out;
    Py_ssize_t start = 0;
    for (const Run &run : runs_) {
        // Each run keeps only its overlap with [from, to). With runs A ending at 3 and B ending at
        // 5, slice(2, 4) gives one character in A and one in B.
        const Py_ssize_t lo = std::max(start, from), hi = std::min(run.end, to);
        if (lo < hi)
            out.push(std::u32string_view(text_).substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)),
                     run.style);
        start = run.end;
        if (start >= to) break;
    }
    return out;
}

Styled Styled::in_style(Style style) const { return Styled(text_, style); }

void Styled::restyle(Py_ssize_t from, Py_ssize_t to, Style style) {
    from = std::clamp<Py_ssize_t>(from, 0, length());
    to = std::clamp<Py_ssize_t>(to, from, length());
    if (from == to) return;
    // The line is rebuilt from three parts: the part before the range, the range itself in the new
    // style, and the part after it.
    Styled out = slice(0, from);
    out.push(std::u32string_view(text_).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)),
             style);
    out.add(slice(to, length()));
    *this = std::move(out);
}

Styled Styled::rstripped() const {
    Py_ssize_t end = length();
    while (end > 0 && Py_UNICODE_ISSPACE(text_[static_cast<size_t>(end) - 1])) --end;
    // A line with nothing to strip comes back whole, with its cached width.
    return end == length() ? *this : slice(0, end);
}

Py_ssize_t Styled::leading_blanks() const {
    Py_ssize_t n = 0;
    while (n < length() && text_[static_cast<size_t>(n)] == U' ') ++n;
    return n;
}

void Styled::render_into(std::u32string &out) const {
    Py_ssize_t start = 0;
    for (const Run &run : runs_) {
        const std::string &opening = run.style.opening();
        out.append(opening.begin(), opening.end());
        out.append(text_, static_cast<size_t>(start), static_cast<size_t>(run.end - start));
        // A run with no codes gets no reset after it.
        if (!opening.empty()) out.append(kReset, kReset + sizeof(kReset) - 1);
        start = run.end;
    }
}

py::str Styled::render() const {
    std::u32string out;
    // The reserve guesses about 12 code characters for each run.
    out.reserve(text_.size() + runs_.size() * 12);
    render_into(out);
    return str_of(out);
}

py::str Styled::plain() const { return str_of(text_); }

bool Styled::operator==(const Styled &other) const {
    // Runs must match exactly, so two lines with the same characters and styles but split into
    // different runs are not equal.
    if (text_ != other.text_ || runs_.size() != other.runs_.size()) return false;
    for (size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].end != other.runs_[i].end || runs_[i].style != other.runs_[i].style) return false;
    return true;
}

Py_ssize_t kept_start_end(const Styled &text, Py_ssize_t cells) {
    const std::vector<Grapheme> clusters = text.clusters();
    Py_ssize_t used = 0;
    size_t kept = 0;
    while (kept < clusters.size() && used + clusters[kept].cells <= cells - 1) used += clusters[kept++].cells;
    return kept < clusters.size() ? clusters[kept].start : text.length();
}

Py_ssize_t kept_end_start(const Styled &text, Py_ssize_t cells) {
    const std::vector<Grapheme> clusters = text.clusters();
    Py_ssize_t used = 0, start = text.length();
    for (auto c = clusters.rbegin(); c != clusters.rend(); ++c) {
        // This works from the end, which keeps the last clusters that fit in cells - 1.
        if (used + c->cells > cells - 1) break;
        used += c->cells;
        start = c->start;
    }
    return start;
}

Styled cut_to(const Styled &line, Py_ssize_t columns, bool *cut) {
    if (cut) *cut = false;
    if (line.cells() <= columns) return line;
    if (cut) *cut = true;
    // A width of zero or less leaves nothing, not even the "…".
    if (columns <= 0) return Styled();
    const Py_ssize_t at = kept_start_end(line, columns);
    Styled out = line.slice(0, at);
    // style_at(at) is the style of the first character cut away. For example, "abcdef" cut to 4
    // columns gives "abc" and then "…".
    out.add(Styled(kEllipsis, line.style_at(at)));
    return out;
}

StyledRows wrap_styled(const Styled &line, Py_ssize_t columns, Py_ssize_t hang) {
    if (columns < 1 || line.cells() <= columns) return {line};
    // A hang of half the width or more is dropped, so columns 10 with hang 5 gives no hang.
    if (hang >= columns / 2) hang = 0;
    const std::vector<Grapheme> clusters = line.clusters();
    const std::u32string &text = line.text();
    auto is_blank = [&](size_t k) {
        return clusters[k].length == 1 && text[static_cast<size_t>(clusters[k].start)] == U' ';
    };
    auto cells = [&](size_t k) { return clusters[k].cells; };
    BreakRule rule;
    // The first row keeps its leading blanks, and it always starts at character 0.
    rule.skip_first_blanks = false;
    rule.hang = hang;
    rule.break_at_edge_blank = true;
    StyledRows rows;
    for (const RowSpan &span : break_rows(clusters.size(), is_blank, cells, columns, rule)) {
        const Py_ssize_t from = rows.empty() ? 0 : clusters[span.start].start;
        // A row ends where its end cluster starts, or at the line's end after the last row.
        const Py_ssize_t to = span.end < clusters.size() ? clusters[span.end].start : line.length();
        Styled row = rows.empty() ? Styled() : Styled::blanks(hang);
        // Each row after the first starts with hang blanks, and each row loses its trailing white
        // space.
        row.add(line.slice(from, to).rstripped());
        // A cluster wider than a row gets a row of its own, and cut_to brings that row to the
        // width.
        rows.push_back(cut_to(row, columns));
    }
    return rows;
}

}  // namespace rai::cfg
