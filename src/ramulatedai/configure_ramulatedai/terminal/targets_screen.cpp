#include "targets_screen.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "../targets/modes.h"
#include "../targets/summaries.h"
#include "cells.h"
#include "fit.h"
#include "marks.h"
#include "pieces.h"
#include "style.h"

namespace rai::cfg {

namespace {

using python::item;

// Which visible position carries the cursor. The index is compared by the
// host's equality with each position; an exact integer (the usual case) is
// resolved once instead of once per row.
class CursorPosition {
  public:
    explicit CursorPosition(py::handle selected_index) : selected_(selected_index) {
        if (PyLong_Check(selected_index.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(selected_index.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            exact_ = true;
            index_ = overflow != 0 ? -1 : v;
        }
    }
    bool at(long long i) const {
        if (exact_) return i == index_;
        return pieces::equals(py::int_(i), selected_);
    }

  private:
    py::handle selected_;
    bool exact_ = false;
    long long index_ = -1;
};

// Builds the one or two lines of a visible entry. It holds the styles that
// repeat from row to row, made once per render call.
class RowBuilder {
  public:
    explicit RowBuilder(Py_ssize_t columns = kUnlimited)
        : columns_(columns),
          accent_(Style::colour(python::ns("COLOR_ACCENT"))),
          attention_(Style::colour(python::ns("COLOR_ATTENTION"))),
          grey_(Style::grey()) {}

    // entry_lines(row, selected): the lines of one visible entry, each
    // fitted to the width. The id and type name come from the model: they
    // are drawn, and measured, in their shown form.
    void entry_lines(const TargetRow &r, bool selected, StyledRows &out) {
        const RowMarks &m = r.marks;
        const Py_ssize_t levels = depth_of(r.depth);
        const Styled id = Styled::outside(r.id);
        const Styled type_name = Styled::outside(r.type_name);
        if (selected) detail_.reset();

        if (r.is_replaced_root) {
            replaced_root_lines(r, id, type_name, levels, selected, out);
            return;
        }

        const Styled marker = with_edited_mark(r.marker, m);
        std::vector<Piece> row = lead_pieces(selected, marker, levels, m.fold);

        if (r.in_replaced) {
            row.push_back(id_piece(piece(id.in_style(grey_), Give::keep_end, id_steps()), m.match));
            Styled stale_type("  ");
            stale_type.add(bracketed(type_name, grey_));
            row.push_back(
                type_piece(piece(stale_type.in_style(grey_), Give::keep_start, {{40, 0}}), m.match));
            row.push_back(piece(Styled(" (id stale)", grey_), Give::drop, {{20, 0}}));
            Styled note;
            if (m.fold == Fold::folded) {
                row.push_back(fold_note(m.hidden, "   "));
                note = row.back().text;
            }
            // The stale row is one dimmed span as a whole line.
            Styled whole = cursor(selected);
            whole.add(marker).add(" ").add_blanks(2 * levels);
            Styled stale = id;
            stale.add("  [").add(type_name).add("] (id stale)");
            whole.add(stale.in_style(grey_));
            bool cut = false;
            const bool marked = m.fold != Fold::none || m.match.any();
            out.push_back(fit_line(row, columns_, &cut, marked ? nullptr : &whole));
            if (selected && cut) detail_ = stale.add(note).in_style(Style());
            return;
        }

        const py::object &direct = r.direct;
        const bool owns_params = r.owns_params;
        std::optional<Piece> mode;
        std::vector<Piece> notes;
        if (!python::is_none(r.mode)) {
            mode = mode_piece(r.mode);
            if (r.inherited) {
                Styled via("  (via ", grey_);
                via.add(Styled::outside(r.origin_id, grey_)).add(")", grey_);
                notes.push_back(note_piece(via.in_style(grey_), 20));
                if (!python::is_none(r.overridden_mode)) {
                    Styled ignored("  \u2014 your ");
                    ignored.add(Styled::ours(mode_verb(r.overridden_mode))).add(" here is ignored");
                    notes.push_back(note_piece(ignored.in_style(grey_), 10));
                }
            }
        } else if (owns_params) {
            mode = piece(Styled("needs a mode", attention_), Give::drop, {{65, 0}});
        }
        row.push_back(id_piece(piece(id, Give::keep_end, id_steps()), m.match));
        // The type name is dimmed with its brackets, after two plain blanks.
        Styled type_text("  ");
        type_text.add(bracketed(type_name, grey_));
        Piece type = piece(type_text, Give::keep_start, {{40, 0}});
        type.look = grey_;
        row.push_back(type_piece(std::move(type), m.match));

        if (columns_ == kUnlimited) {
            part_layout_row(row, marker, levels, id, type_name, mode, notes,
                            owns_params ? direct : py::object(), out);
            return;
        }
        const std::optional<Count> count = count_text(r, owns_params, m.fold == Fold::folded);
        if (m.fold == Fold::folded) notes.push_back(fold_note(m.hidden, "  "));
        Styled whole = id;
        whole.add("  [").add(type_name).add("]");
        for (const Piece &note : notes) whole.add(note.text);
        for (Piece &note : notes) row.push_back(std::move(note));
        if (mode || count) {
            if (mode) whole.add("  ").add(mode->text);
            if (count) whole.add("  ").add(count->words);
            add_columns(row, std::move(mode), count);
        }
        bool cut = false;
        out.push_back(fit_line(row, columns_, &cut));
        // A row shown only as the ancestor of what a filter keeps is dimmed
        // after its cursor.
        if (m.context) out.back().restyle(2, out.back().length(), grey_);
        if (selected) {
            std::optional<Styled> scopes = overrides_note(m, id, type_name);
            if (cut || scopes) {
                Styled detail = cut ? whole : Styled();
                if (scopes) detail.add(cut ? "  " : "").add(*scopes);
                detail_ = detail.in_style(Style());
            }
        }
    }

    // The whole text of the selected row when the width cut it.
    const std::optional<Styled> &detail() const { return detail_; }

  private:
    // The order in which the pieces of a row give way, lowest first: the
    // notes go (10 the ignored rule, 20 the origin or the stale mark), the
    // blanks that align the columns narrow (30), the fold note shortens (35),
    // the type name is cut (40), the indent narrows (50), then goes (55), the
    // fold note shortens again (60), the mode text goes (65), the fold note
    // goes (68), the id is cut at its start to 16 cells (70), the parameter
    // count shortens to its figures (80), then goes (85), the id is cut to
    // one cell (90). So the count stays as long as anything but the end of
    // the id does.
    static std::vector<Step> id_steps() { return {{70, 16}, {90, 1}}; }

    // A row's count in words ("params=3.1K"), and as figures alone ("3.1K").
    struct Count {
        Styled words, figures;
    };

    // The columns at the right edge: the mode text in a column as wide as
    // "mode=ramulate", then the parameter count right-aligned in a column as
    // wide as "params=100.0K"; a wider count takes more of the row.
    static constexpr Py_ssize_t kModeColumn = 13;
    static constexpr Py_ssize_t kCountColumn = 13;
    static constexpr Py_ssize_t kColumnGap = 2;

    // The mode and count columns after the row's pieces so far, so that the
    // count ends at the window's right edge (the mode's column at a fixed
    // distance from it); the blanks before them fill what the id and type
    // leave.
    void add_columns(std::vector<Piece> &row, std::optional<Piece> mode, const std::optional<Count> &count) {
        Py_ssize_t left = 0;
        for (Piece &p : row) {
            if (p.cells < 0) p.cells = p.text.cells();
            left += p.cells;
        }
        const Py_ssize_t mode_cells = mode ? mode->text.cells() : 0;
        const Py_ssize_t count_cells = count ? count->words.cells() : 0;
        const Py_ssize_t mode_pad = std::max<Py_ssize_t>(0, kModeColumn - mode_cells);
        const Py_ssize_t count_pad = std::max<Py_ssize_t>(0, kCountColumn - count_cells);
        const Py_ssize_t right = mode_cells + mode_pad + kColumnGap + count_pad + count_cells;
        row.push_back(blanks_piece(std::max<Py_ssize_t>(2, columns_ - left - right), {{30, 2}}));
        row.back().fills = true;
        if (mode) row.push_back(std::move(*mode));
        if (!count) return;
        row.push_back(blanks_piece(mode_pad, {{30, 0}}));
        row.push_back(blanks_piece(kColumnGap, {{30, 1}}));
        row.push_back(blanks_piece(count_pad, {{30, 0}}));
        row.push_back(count_piece(*count));
    }

    // The parameter count of a row: its module's own ("params=3.1K") and, on
    // a folded row, what the whole subtree holds ("total=120.4K"); none when
    // there is nothing to count.
    std::optional<Count> count_text(const TargetRow &r, bool owns_params, bool folded) {
        Count count;
        auto add = [&](const char *word, const py::object &value) {
            Styled figure = Styled::ours(format_human_count(value));
            if (!count.words.empty()) {
                count.words.add("  ");
                count.figures.add(" ");
            }
            count.words.add(word).add(figure);
            count.figures.add(figure);
        };
        if (owns_params) add("params=", r.direct);
        if (folded && pieces::positive(r.total)) add("total=", r.total);
        if (count.words.empty()) return std::nullopt;
        return Count{count.words.in_style(grey_), count.figures.in_style(grey_)};
    }

    // The count, which shortens to its figures, then goes.
    static Piece count_piece(const Count &count) {
        return shorter_piece({count.words, count.figures, Styled()}, {{80, 0}, {85, 0}});
    }

    // The scope whose Overrides apply to the row, as the Overrides overlay
    // titles it ("Overrides — .a.b", "… — every Linear"), after the mark.
    static std::optional<Styled> overrides_note(const RowMarks &m, const Styled &id,
                                                const Styled &type_name) {
        if (m.overrides == OverrideScopeKind::none) return std::nullopt;
        Styled note(kEditedMark);
        note.add(" Overrides \u2014 ");
        if (m.overrides == OverrideScopeKind::id)
            note.add(id);
        else
            note.add("every ").add(type_name);
        return note;
    }

    // The row as render_targets_lines draws it: the mode text at column 46
    // (or two blanks after the type), then its notes and the own count.
    void part_layout_row(std::vector<Piece> &row, const Styled &marker, Py_ssize_t levels, const Styled &id,
                         const Styled &type_name, std::optional<Piece> &mode, std::vector<Piece> &notes,
                         const py::object &direct, StyledRows &out) {
        std::vector<Piece> tail;
        if (mode) tail.push_back(std::move(*mode));
        for (Piece &note : notes) tail.push_back(std::move(note));
        if (direct) {
            Styled params("   params=");
            params.add(Styled::ours(format_human_count(direct)));
            tail.push_back(note_piece(params.in_style(grey_), 30));
        }
        // In terminal cells, on the visible text after the cursor: the mode
        // text starts in the same column after ids and type names with wide
        // characters, marks and emoji.
        Styled lead = marker;
        lead.add(" ").add_blanks(2 * levels).add(id).add("  [").add(type_name).add("]");
        Py_ssize_t gap = 46 - (2 + lead.cells());
        if (gap < 2) gap = 2;
        row.push_back(blanks_piece(gap, {{0, tail.empty() ? 0 : 2}}));
        for (Piece &piece : tail) row.push_back(std::move(piece));
        out.push_back(fit_line(row, columns_));
    }

    Styled cursor(bool selected) const {
        return selected ? Styled("> ", Style::colour("E8EEEC")) : Styled("  ");
    }

    // "[" + type name + "]" in one style.
    static Styled bracketed(const Styled &type_name, Style style) {
        Styled out("[");
        out.add(type_name).add("]");
        return out.in_style(style);
    }

    // The marker with the mark of a module that has Overrides in its last
    // cell, which is otherwise blank.
    static Styled with_edited_mark(Styled marker, const RowMarks &m) {
        if (m.overrides == OverrideScopeKind::none) return marker;
        return marker.slice(0, 4).add(kEditedMark);
    }

    // Cursor, marker and the blank after it, and the indent, which narrows
    // to one blank a level, then goes. A row with children has its fold
    // glyph in the last cell before its id.
    std::vector<Piece> lead_pieces(bool selected, const Styled &marker, Py_ssize_t levels, Fold fold) const {
        std::vector<Piece> row;
        row.reserve(12);
        row.push_back(piece(cursor(selected)));
        row.back().cells = 2;
        row.push_back(piece(marker));
        row.back().cells = 5;
        if (fold != Fold::none && levels == 0) {
            row.push_back(fold_glyph(fold));
            return row;
        }
        row.push_back(piece(Styled(" ")));
        row.back().cells = 1;
        const Py_ssize_t blanks = fold == Fold::none ? 2 * levels : 2 * levels - 1;
        const Py_ssize_t narrow = fold == Fold::none ? levels : levels - 1;
        row.push_back(blanks_piece(blanks, {{50, narrow}, {55, 0}}));
        if (fold != Fold::none) row.push_back(fold_glyph(fold));
        return row;
    }

    // "▾" before the id of an open row with children, "▸" (in the accent
    // colour) before a folded one.
    Piece fold_glyph(Fold fold) const {
        Piece glyph = piece(fold == Fold::open ? Styled("\u25be", grey_) : Styled("\u25b8", accent_));
        glyph.cells = 1;
        return glyph;
    }

    // What a folded row hides, after the row's other notes and `sep`: "▸ 12
    // modules folded, 3 need a mode", worded more shortly as the row
    // narrows, the count of those that need a mode kept longest.
    Piece fold_note(const BelowCount &hidden, const char *sep) const {
        const std::string count = std::to_string(hidden.modules);
        const std::string head =
            "\u25b8 " + count + (hidden.modules == 1 ? " module folded" : " modules folded");
        const std::string short_head = "\u25b8 " + count + " folded";
        std::vector<Styled> forms;
        auto form = [&](const std::string &lead, bool with_need) {
            Styled text(sep);
            if (!with_need) {
                forms.push_back(text.add(lead.c_str(), grey_));
                return;
            }
            const std::string need =
                std::to_string(hidden.need_mode) + (hidden.need_mode == 1 ? " needs a mode" : " need a mode");
            forms.push_back(text.add((lead + ",").c_str(), grey_).add(" ").add(need.c_str(), attention_));
        };
        const bool need = hidden.need_mode > 0;
        form(head, need);
        form(short_head, need);
        if (need) form(short_head, false);
        forms.emplace_back();
        std::vector<Step> steps =
            need ? std::vector<Step>{{35, 0}, {60, 0}, {68, 0}} : std::vector<Step>{{35, 0}, {68, 0}};
        return shorter_piece(std::move(forms), std::move(steps));
    }

    // The id piece with the part that the search matched marked.
    static Piece id_piece(Piece piece, const EntryMatch &match) {
        if (match.id) mark_piece(piece, match.id->start, match.id->end);
        return piece;
    }

    // The type piece ("  [" + type name + "]") with the part that the search
    // matched marked.
    static Piece type_piece(Piece piece, const EntryMatch &match) {
        if (match.type_name) mark_piece(piece, match.type_name->start + 3, match.type_name->end + 3);
        return piece;
    }

    // `id` and `type_name` are the row's in their shown form.
    void replaced_root_lines(const TargetRow &r, const Styled &id, const Styled &type_name, Py_ssize_t levels,
                             bool selected, StyledRows &out) {
        const bool is_open = r.is_open;
        const EntryMatch &match = r.marks.match;
        std::vector<Piece> first;
        first.push_back(piece(cursor(selected)));
        first.back().cells = 2;
        first.push_back(piece(Styled("\u21af", accent_)));
        first.push_back(piece(Styled("   ")));
        first.push_back(blanks_piece(2 * levels, {{50, levels}, {55, 0}}));
        first.push_back(id_piece(piece(id, Give::keep_end, id_steps()), match));
        Styled type_text("  ");
        type_text.add(bracketed(type_name, grey_));
        Piece type = piece(type_text, Give::keep_start, {{40, 0}});
        type.look = grey_;
        first.push_back(type_piece(std::move(type), match));
        Styled restructured("   ");
        restructured.add("will be restructured for NRV before training", grey_);
        Piece note = piece(restructured, Give::keep_start, {{10, 0}});
        note.look = grey_;
        first.push_back(std::move(note));
        bool cut_first = false;
        out.push_back(fit_line(first, columns_, &cut_first));

        const py::object &children = r.held;
        const bool one = PyLong_Check(children.ptr()) && PyLong_AsLong(children.ptr()) == 1;
        Styled below_head("\u2514 ");
        below_head.add(Styled::ours(children)).add(one ? " module below" : " modules below");
        Styled below = below_head;
        below.add(" \u2014 ids won't exist at train time \u00b7 target by type (P/T), not id");
        Styled toggle(is_open ? "[\u2190 collapse]" : "[\u2192 expand]", accent_);
        // The count and its note are one dimmed span, with the two blanks
        // before the toggle, as a whole line.
        Styled whole("      ");
        whole.add(Styled(below).add("  ").in_style(grey_)).add(toggle);
        std::vector<Piece> second;
        second.push_back(piece(Styled("      ")));
        second.push_back(
            piece(below.in_style(grey_), Give::keep_start, {{2, below_head.cells() + 1}, {7, 0}}));
        second.push_back(piece(Styled("  ")));
        second.push_back(piece(toggle));
        bool cut_second = false;
        out.push_back(fit_line(second, columns_, &cut_second, &whole));
        if (selected && (cut_first || cut_second)) {
            Styled detail = id;
            detail.add("  [").add(type_name).add("]  ").add(below_head);
            detail_ = detail.in_style(Style());
        }
    }

    // A note after the mode text, which goes whole when the row is too wide.
    static Piece note_piece(Styled text, int order) {
        return piece(std::move(text), Give::drop, {{order, 0}});
    }

    // color_text("mode=" + mode_verb(eff), get_color_hex_for_mode(eff)), as
    // a piece that goes whole: the marker's block tells the mode too.
    static Piece mode_piece(py::handle mode_text) {
        py::object mode = py::reinterpret_borrow<py::object>(mode_text);
        Styled text("mode=");
        text.add(Styled::ours(mode_verb(mode)));
        return piece(text.in_style(Style::colour(get_color_hex_for_mode(mode))), Give::drop, {{65, 0}});
    }

    // The levels of indent of a depth, as the host's "  " * depth.
    static Py_ssize_t depth_of(py::handle depth) {
        if (PyLong_CheckExact(depth.ptr())) {
            long long d = PyLong_AsLongLong(depth.ptr());
            if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
            return d < 0 ? 0 : static_cast<Py_ssize_t>(d);
        }
        PyObject *s = PyNumber_Multiply(py::str("  ").ptr(), depth.ptr());
        if (s == nullptr) throw py::error_already_set();
        py::object indent = py::reinterpret_steal<py::object>(s);
        if (!PyUnicode_Check(indent.ptr())) python::raise(PyExc_TypeError, "depth must be an integer");
        return PyUnicode_GET_LENGTH(indent.ptr()) / 2;
    }

    Py_ssize_t columns_;
    std::optional<Styled> detail_;
    Style accent_, attention_, grey_;
};

Styled summary_text(Py_ssize_t need, const std::function<Py_ssize_t()> &rule_count, Py_ssize_t columns) {
    Styled status;
    if (need == 0) {
        status = Styled("  \u2713 every parameter is ramulated or tracked",
                        Style::colour(python::ns("COLOR_RAMULATE")));
    } else {
        const std::string text = "  \u26a0 " + std::to_string(need) +
                                 (need == 1 ? " module still needs" : " modules still need") + " a mode";
        status = Styled(text.c_str(), Style::colour(python::ns("COLOR_ATTENTION")));
    }
    Py_ssize_t pad = 58 - status.cells();
    if (pad < 2) pad = 2;
    const std::string hint_text = "[y] type rules (" + std::to_string(rule_count()) + ")";
    Styled hint(hint_text.c_str(), Style::colour(python::ns("COLOR_ACCENT")));
    std::vector<Piece> line;
    line.push_back(piece(status, Give::keep_start, {{2, 0}}));
    line.push_back(blanks_piece(pad, {{0, 2}}));
    line.push_back(piece(hint, Give::drop, {{1, 0}}));
    return fit_line(line, columns);
}

const char kLegendLine[] = "  ramulate = add dendrites   \u00b7   track = not ramulated   ";
const std::vector<Hint> kKeyHints = {{"p/t ramulate\u00b7track", 0},
                                     {" this module", 3},
                                     {"   P/T whole type", 7},
                                     {"   x clear", 6},
                                     {"   h legend", 2},
                                     {"   \u2191\u2193/jk move", 1},
                                     {"   s start", 0}};
// The screen's hints also name the keys that act on every match and take a
// change back; they go before "x clear" does as the window narrows.
const std::vector<Hint> kScreenKeyHints = [] {
    std::vector<Hint> hints = kKeyHints;
    hints.insert(hints.begin() + 4, {{"   * every match", 5}, {"   u undo", 4}});
    return hints;
}();

py::list rendered(const StyledRows &lines) {
    py::list out;
    for (const Styled &line : lines) out.append(line.render());
    return out;
}

py::list header_lines(const py::object &entries, const py::object &resolved) {
    return rendered({tab_bar(true), Styled(), Styled(kLegendLine, Style::grey()), Styled(),
                     summary_text(
                         python::len(unset_module_entries(entries, resolved)),
                         [&] { return python::len(type_rule_entries(entries)); }, kUnlimited),
                     Styled::ours(python::ns("HR"))});
}

py::list footer_lines(const py::object &entries, const py::object &resolved) {
    return rendered({Styled::ours(python::ns("HR")),
                     Styled::ours(build_budget_line(entries, resolved), Style::grey()), Styled(),
                     hints_line(kKeyHints, kUnlimited)});
}

// The budget line in the first of its forms that fits: each form words it
// more shortly than the one before and keeps every figure.
Styled budget_line(py::handle text, Py_ssize_t columns) {
    static const std::vector<std::vector<std::pair<const char *, const char *>>> shorter = {
        {{"Ramulation budget:  ", "Budget: "}, {"  \u00b7  ", " \u00b7 "}, {"  (+", " (+"}},
        {{" params per dendrite cycle", "/cycle"}, {"% / cycle)", "%)"}},
        {{"Budget: ", ""}, {"model ", ""}},
    };
    py::object form = python::str(text);
    for (const auto &step : shorter) {
        if (text_cells(form) <= columns) break;
        for (const auto &[from, to] : step) form = form.attr("replace")(from, to);
    }
    return cut_to(Styled::ours(form, Style::grey()), columns);
}

// The body of the Targets screen with its lines built when they are asked
// for: the rows' line counts (two for a replaced root, else one) come from
// the frame's source, the lines themselves only for the rows the composer
// measures or shows.
class RowsOnDemand : public BodySource {
  public:
    RowsOnDemand(TargetsFrameSource &source, Py_ssize_t selected_index, Py_ssize_t columns)
        : source_(source), selected_(selected_index), rows_(columns), count_(source.row_count()) {}

    py::object focus() const {
        if (selected_ < 0 || selected_ >= count_) return py::make_tuple(0, 1);
        const Py_ssize_t first = source_.first_line(selected_);
        return py::make_tuple(first, first + source_.row_lines(selected_));
    }

    Py_ssize_t total() override { return source_.line_count(); }

    // Every line is fitted to the width.
    Py_ssize_t rows(Py_ssize_t, Py_ssize_t) override { return 1; }

    Py_ssize_t row_count() const { return count_; }

    // The whole text of the selected row when the width cut it.
    std::optional<Styled> selected_detail() {
        if (selected_ < 0 || selected_ >= count_) return std::nullopt;
        built(selected_);
        return rows_.detail();
    }

    Styled line(Py_ssize_t index) override {
        auto [row, offset] = source_.at_line(index);
        return built(row)[static_cast<size_t>(offset)];
    }

  private:
    // The composer measures lines before it shows them: each row is built
    // once per frame.
    const StyledRows &built(Py_ssize_t row) {
        auto found = built_.find(row);
        if (found == built_.end()) {
            StyledRows lines;
            rows_.entry_lines(source_.row(row), row == selected_, lines);
            found = built_.emplace(row, std::move(lines)).first;
        }
        return found->second;
    }

    TargetsFrameSource &source_;
    Py_ssize_t selected_;
    RowBuilder rows_;
    Py_ssize_t count_;
    std::unordered_map<Py_ssize_t, StyledRows> built_;
};

// The rows of render_targets_lines, read from the entry dicts and the
// records as the row builder needs them: the record first for every row
// kind, then each field only where the row's kind shows it.
class DictRows {
  public:
    DictRows(py::handle entries, py::handle resolved, py::handle expanded_replaced)
        : entries_(entries), resolved_(resolved), expanded_replaced_(expanded_replaced) {}

    TargetRow row(py::handle entry) {
        TargetRow r;
        r.id = key_field(entry, keys_.id);
        py::object record = python::item(resolved_, r.id);
        r.depth = key_field(entry, keys_.depth);
        r.type_name = key_field(entry, keys_.type_name);
        r.is_replaced_root = python::truth(key_field(entry, keys_.is_replaced_root));
        if (r.is_replaced_root) {
            r.is_open = is_open(r.id);
            r.held = child_count(r.id);
            return r;
        }
        r.marker = marker_for(entry, record);
        r.in_replaced = python::truth(key_field(entry, keys_.in_replaced));
        if (r.in_replaced) return r;
        r.direct = key_field(entry, keys_.direct_param_count);
        r.owns_params = pieces::positive(r.direct);
        r.mode = key_field(record, keys_.effective);
        if (python::is_none(r.mode)) return r;
        py::object source = key_field(record, keys_.source);
        r.inherited = source.ptr() == keys_.inherited || pieces::equals(source, py::str("inherited"));
        if (r.inherited) {
            r.origin_id = key_field(record, keys_.origin_id);
            py::object overridden = key_field(record, keys_.overridden);
            r.overridden_mode = python::is_none(overridden) ? py::none() : key_field(overridden, keys_.mode);
        }
        return r;
    }

  private:
    bool is_open(py::handle id) {
        if (PyObject *flag = PyObject_GetItem(expanded_replaced_.ptr(), id.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(flag);
            return python::truth(held);
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }

    // Entries whose replaced_root names the given id, counted in one pass
    // over all entries on first need.
    py::object child_count(py::handle id) {
        if (!counts_built_) {
            counts_built_ = true;
            for (py::handle entry : entries_) {
                py::object root = key_field(entry, keys_.replaced_root);
                if (python::is_none(root)) continue;
                PyObject *have = PyDict_GetItemWithError(child_counts_.ptr(), root.ptr());
                if (have == nullptr && PyErr_Occurred()) throw py::error_already_set();
                long long n = have == nullptr ? 0 : PyLong_AsLongLong(have);
                child_counts_[root] = py::int_(n + 1);
            }
        }
        PyObject *have = PyDict_GetItemWithError(child_counts_.ptr(), id.ptr());
        if (have == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return have == nullptr ? py::int_(0) : py::reinterpret_borrow<py::object>(have);
    }

    // The marker of an entry and its record. It depends only on the
    // entry's in_replaced and own-parameter test and on the record's mode
    // and source, so rows with the modes and sources of a resolution (held
    // as the interned texts) share one marker per combination within a call;
    // any other record is asked for its marker directly.
    Styled marker_for(py::handle entry, py::handle record) {
        py::object in_replaced = key_field(entry, keys_.in_replaced);
        if (in_replaced.ptr() == Py_True) return markers_.marker(true, false, Mode::none, ModeSource::none);
        if (in_replaced.ptr() == Py_False) {
            py::object mode_value = key_field(record, keys_.effective);
            if (mode_value.ptr() == Py_None)
                return markers_.marker(false, pieces::positive(key_field(entry, keys_.direct_param_count)),
                                       Mode::none, ModeSource::none);
            if (mode_value.ptr() == keys_.ramulated || mode_value.ptr() == keys_.tracked) {
                py::object source = key_field(record, keys_.source);
                const Mode mode = mode_value.ptr() == keys_.ramulated ? Mode::ramulated : Mode::tracked;
                if (source.ptr() == keys_.inherited)
                    return markers_.marker(false, true, mode, ModeSource::inherited);
                if (source.ptr() == keys_.by_id) return markers_.marker(false, true, mode, ModeSource::id);
                if (source.ptr() == keys_.by_type || source.ptr() == Py_None)
                    return markers_.marker(false, true, mode, ModeSource::type);
            }
        }
        return target_marker(entry, record);
    }

    // The field names, interned once: no text is made per row to read a field.
    struct Keys {
        PyObject *id = key("id"), *depth = key("depth"), *type_name = key("type_name");
        PyObject *is_replaced_root = key("is_replaced_root"), *in_replaced = key("in_replaced");
        PyObject *direct_param_count = key("direct_param_count"), *replaced_root = key("replaced_root");
        PyObject *effective = key("eff"), *source = key("source"), *origin_id = key("origin_id");
        PyObject *overridden = key("overridden"), *mode = key("mode");
        PyObject *inherited = key("inherited"), *by_id = key("id"), *by_type = key("type");
        PyObject *ramulated = key("ramulated"), *tracked = key("tracked");

        static PyObject *key(const char *text) {
            PyObject *s = PyUnicode_InternFromString(text);
            if (s == nullptr) throw py::error_already_set();
            return s;  // kept for the life of the process
        }
    };

    // record[key] for an interned key: a plain dict is read directly, any
    // other mapping through its own subscription (a missing key is KeyError).
    static py::object key_field(py::handle record, PyObject *key) {
        if (PyDict_CheckExact(record.ptr())) {
            PyObject *value = PyDict_GetItemWithError(record.ptr(), key);
            if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_SetObject(PyExc_KeyError, key);
            throw py::error_already_set();
        }
        PyObject *value = PyObject_GetItem(record.ptr(), key);
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    py::handle entries_;
    py::handle resolved_;
    py::handle expanded_replaced_;
    Keys keys_;
    MarkerCache markers_{Blocks::alike};
    py::dict child_counts_;
    bool counts_built_ = false;
};

}  // namespace

py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced) {
    py::list header = header_lines(entries, resolved);

    StyledRows body;
    py::tuple focus = py::make_tuple(0, 1);
    CursorPosition cursor(selected_index);
    RowBuilder rows;
    DictRows fields(entries, resolved, expanded_replaced);
    long long i = 0;
    for (py::handle entry : visible_entries) {
        if ((i & 1023) == 1023) python::check_signals();
        bool selected = cursor.at(i);
        const size_t start = body.size();
        rows.entry_lines(fields.row(entry), selected, body);
        if (selected) focus = py::make_tuple(start, body.size());
        ++i;
    }

    py::list footer = footer_lines(entries, resolved);
    return py::make_tuple(header, rendered(body), footer, focus);
}

std::optional<Styled> selected_row_detail(TargetsFrameSource &source, Py_ssize_t selected_index,
                                          Py_ssize_t columns) {
    return RowsOnDemand(source, selected_index, columns).selected_detail();
}

TargetsScreen render_targets_screen(TargetsFrameSource &source, Py_ssize_t selected_index,
                                    const FrameSize &size, bool box_open) {
    const Py_ssize_t columns = size.columns;
    TargetsScreen screen;
    auto body = std::make_unique<RowsOnDemand>(source, selected_index, columns);
    screen.focus = body->focus();

    screen.header.add(tab_bar_line("targets", columns));
    screen.header.add(Styled(), 6);
    screen.header.add(cut_to(Styled(kLegendLine, Style::grey()), columns), 3);
    screen.header.add(Styled(), 5);
    screen.header.add(summary_text(
                          source.unset_count(), [&] { return source.type_rule_count(); }, columns),
                      shed_last::summary);
    screen.header.add(rule_line(columns), shed_last::header_rule);

    screen.footer.add(rule_line(columns, row_position(selected_index, body->row_count())));
    screen.footer.add(budget_line(source.budget_text(), columns), box_open ? 1 : shed_last::budget);
    std::optional<Styled> detail = body->selected_detail();
    if (detail)
        add_detail(screen.footer, *detail, columns);
    else
        screen.footer.add(Styled(), 4);
    screen.footer.add(hints_line(kScreenKeyHints, columns), shed_last::hints);
    screen.body = std::move(body);
    return screen;
}

}  // namespace rai::cfg
