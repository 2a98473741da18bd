#include "targets_screen.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "../targets/modes.h"
#include "../targets/summaries.h"
#include "../targets/tables.h"
#include "cells.h"
#include "fit.h"
#include "marks.h"
#include "pieces.h"
#include "style.h"

namespace rai::cfg {

namespace {

using host::item;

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
            fast_ = true;
            index_ = overflow != 0 ? -1 : v;
        }
    }
    bool at(long long i) const {
        if (fast_) return i == index_;
        return pieces::equals(py::int_(i), selected_);
    }

  private:
    py::handle selected_;
    bool fast_ = false;
    long long index_ = -1;
};

// Builds the one or two lines of a visible entry. It holds the state of one
// render call (all entries, the modes of this pass, the expansion flags) and
// the styles that repeat from row to row.
class RowBuilder {
  public:
    RowBuilder(py::handle entries, py::handle resolved, py::handle expanded_replaced,
               Py_ssize_t columns = kUnlimited)
        : entries_(entries),
          resolved_(resolved),
          expanded_replaced_(expanded_replaced),
          columns_(columns),
          accent_(Style::colour(host::ns("COLOR_ACCENT"))),
          attention_(Style::colour(host::ns("COLOR_ATTENTION"))),
          grey_(Style::grey()) {}

    // entry_lines(entry, selected): the lines of one visible entry, each
    // fitted to the width. The id and type name come from the model: they
    // are drawn, and measured, in their shown form. `known_record`, when
    // given, is the entry's record of this pass; `marks`, when given, what
    // the frame marks on the row besides.
    void entry_lines(py::handle entry, bool selected, StyledRows &out, py::handle known_record = py::handle(),
                     const RowMarks *marks = nullptr) {
        static const RowMarks no_marks;
        const RowMarks &m = marks != nullptr ? *marks : no_marks;
        py::object raw_id = key_field(entry, keys_.id);
        py::object record =
            known_record ? py::reinterpret_borrow<py::object>(known_record) : host::item(resolved_, raw_id);
        const Py_ssize_t levels = depth_of(key_field(entry, keys_.depth));
        const Styled id = Styled::outside(raw_id);
        const Styled type_name = Styled::outside(key_field(entry, keys_.type_name));
        if (selected) detail_.reset();

        if (host::truth(key_field(entry, keys_.is_replaced_root))) {
            replaced_root_lines(raw_id, id, type_name, levels, selected, m.match, out);
            return;
        }

        const Styled marker = with_edited_mark(marker_for(entry, record), m);
        std::vector<Piece> row = lead_pieces(selected, marker, levels, m.fold);

        if (host::truth(key_field(entry, keys_.in_replaced))) {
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

        py::object direct = key_field(entry, keys_.direct_param_count);
        bool owns_params = pieces::positive(direct);
        py::object eff = key_field(record, keys_.eff);
        std::optional<Piece> mode;
        std::vector<Piece> notes;
        if (!host::is_none(eff)) {
            mode = mode_piece(eff);
            py::object source = key_field(record, keys_.source);
            if (source.ptr() == keys_.inherited || pieces::equals(source, inherited_)) {
                Styled via("  (via ", grey_);
                via.add(Styled::outside(key_field(record, keys_.origin_id), grey_)).add(")", grey_);
                notes.push_back(note_piece(via.in_style(grey_), 20));
                py::object overridden = key_field(record, keys_.overridden);
                if (!host::is_none(overridden)) {
                    Styled ignored("  \u2014 your ");
                    ignored.add(Styled::ours(mode_verb(key_field(overridden, keys_.mode))))
                        .add(" here is ignored");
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
        const std::optional<Count> count = count_text(entry, direct, owns_params, m.fold == Fold::folded);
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

    // The number of entries below each replaced root, known already.
    void use_counts_below(const py::dict &counts) {
        child_counts_ = counts;
        counts_built_ = true;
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
    std::optional<Count> count_text(py::handle entry, const py::object &direct, bool owns_params,
                                    bool folded) {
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
        if (owns_params) add("params=", direct);
        if (folded) {
            py::object total = subtree_param_count(entry);
            if (pieces::positive(total)) add("total=", total);
        }
        if (count.words.empty()) return std::nullopt;
        return Count{count.words.in_style(grey_), count.figures.in_style(grey_)};
    }

    // The count, which shortens to its figures, then goes.
    static Piece count_piece(const Count &count) {
        return shorter_piece({count.words, count.figures, Styled()}, {{80, 0}, {85, 0}});
    }

    // The parameters of an entry's module and of every module below it.
    // The one place that reads them.
    py::object subtree_param_count(py::handle entry) { return key_field(entry, keys_.tree_param_count); }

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

    // `raw_id` is the entry's id as it is, `id` its shown form.
    void replaced_root_lines(py::handle raw_id, const Styled &id, const Styled &type_name, Py_ssize_t levels,
                             bool selected, const EntryMatch &match, StyledRows &out) {
        bool is_open = false;
        if (PyObject *flag = PyObject_GetItem(expanded_replaced_.ptr(), raw_id.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(flag);
            is_open = host::truth(held);
        } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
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

        py::object children = child_count(raw_id);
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

    // Entries whose replaced_root names the given id, counted in one pass
    // over all entries on first need.
    py::object child_count(py::handle id) {
        if (!counts_built_) {
            counts_built_ = true;
            for (py::handle entry : entries_) {
                py::object root = key_field(entry, keys_.replaced_root);
                if (host::is_none(root)) continue;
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

    // The field names, interned once: no text is made per row to read a field.
    struct Keys {
        PyObject *id = key("id"), *depth = key("depth"), *type_name = key("type_name");
        PyObject *is_replaced_root = key("is_replaced_root"), *in_replaced = key("in_replaced");
        PyObject *direct_param_count = key("direct_param_count"), *replaced_root = key("replaced_root");
        PyObject *tree_param_count = key("tree_param_count");
        PyObject *eff = key("eff"), *source = key("source"), *origin_id = key("origin_id");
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

    // The marker of an entry and its record. It depends only on the entry's
    // in_replaced and own-parameter test and on the record's mode and source,
    // so rows with the modes and sources of a resolution (held as the
    // interned texts) share one marker per combination within a call; any
    // other record is asked for its marker directly.
    Styled marker_for(py::handle entry, py::handle record) {
        py::object in_replaced = key_field(entry, keys_.in_replaced);
        int slot = -1;
        if (in_replaced.ptr() == Py_True) {
            slot = 0;
        } else if (in_replaced.ptr() == Py_False) {
            py::object eff = key_field(record, keys_.eff);
            if (eff.ptr() == Py_None) {
                slot = pieces::positive(key_field(entry, keys_.direct_param_count)) ? 1 : 0;
            } else if (eff.ptr() == keys_.ramulated || eff.ptr() == keys_.tracked) {
                py::object source = key_field(record, keys_.source);
                int kind = source.ptr() == keys_.inherited                            ? 0
                           : source.ptr() == keys_.by_id                              ? 1
                           : source.ptr() == keys_.by_type || source.ptr() == Py_None ? 2
                                                                                      : -1;
                if (kind >= 0) slot = 2 + (eff.ptr() == keys_.ramulated ? 0 : 3) + kind;
            }
        }
        // A frame's blocks keep a pattern for each mode while colours are off.
        const Blocks blocks = columns_ == kUnlimited ? Blocks::alike : Blocks::patterned;
        if (slot < 0) return target_marker(entry, record, blocks);
        std::optional<Styled> &cached = markers_[static_cast<size_t>(slot)];
        if (!cached) cached = target_marker(entry, record, blocks);
        return *cached;
    }

    // A note after the mode text, which goes whole when the row is too wide.
    static Piece note_piece(Styled text, int order) {
        return piece(std::move(text), Give::drop, {{order, 0}});
    }

    // color_text("mode=" + mode_verb(eff), get_color_hex_for_mode(eff)), as
    // a piece that goes whole: the marker's block tells the mode too.
    static Piece mode_piece(py::handle eff) {
        py::object mode = py::reinterpret_borrow<py::object>(eff);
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
        if (!PyUnicode_Check(indent.ptr())) host::raise(PyExc_TypeError, "depth must be an integer");
        return PyUnicode_GET_LENGTH(indent.ptr()) / 2;
    }

    py::handle entries_;
    py::handle resolved_;
    py::handle expanded_replaced_;
    Py_ssize_t columns_;
    std::optional<Styled> detail_;
    Style accent_, attention_, grey_;
    py::str inherited_{"inherited"};

    Keys keys_;
    std::optional<Styled> markers_[8];
    py::dict child_counts_;
    bool counts_built_ = false;
};

Styled summary_text(Py_ssize_t need, const std::function<Py_ssize_t()> &rule_count, Py_ssize_t columns) {
    Styled status;
    if (need == 0) {
        status = Styled("  \u2713 every parameter is ramulated or tracked",
                        Style::colour(host::ns("COLOR_RAMULATE")));
    } else {
        const std::string text = "  \u26a0 " + std::to_string(need) +
                                 (need == 1 ? " module still needs" : " modules still need") + " a mode";
        status = Styled(text.c_str(), Style::colour(host::ns("COLOR_ATTENTION")));
    }
    Py_ssize_t pad = 58 - status.cells();
    if (pad < 2) pad = 2;
    const std::string hint_text = "[y] type rules (" + std::to_string(rule_count()) + ")";
    Styled hint(hint_text.c_str(), Style::colour(host::ns("COLOR_ACCENT")));
    std::vector<Piece> line;
    line.push_back(piece(status, Give::keep_start, {{2, 0}}));
    line.push_back(blanks_piece(pad, {{0, 2}}));
    line.push_back(piece(hint, Give::drop, {{1, 0}}));
    return fit_line(line, columns);
}

Styled summary_line(const py::object &entries, const py::object &resolved, const FrameInput *fast,
                    Py_ssize_t columns) {
    if (fast != nullptr)
        return summary_text(
            unset_module_count(*fast->table, *fast->modes),
            [&] { return host::len(table_type_rules(*fast->table, *fast->modes)); }, columns);
    Py_ssize_t need = host::len(unset_module_entries(entries, resolved));
    return summary_text(need, [&] { return host::len(type_rule_entries(entries)); }, columns);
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

py::object frame_budget_text(const py::object &entries, const py::object &resolved, const FrameInput *fast) {
    return fast != nullptr ? table_budget_line(*fast->table, *fast->modes)
                           : build_budget_line(entries, resolved);
}

py::list rendered(const StyledRows &lines) {
    py::list out;
    for (const Styled &line : lines) out.append(line.render());
    return out;
}

py::list header_lines(const py::object &entries, const py::object &resolved) {
    return rendered({tab_bar(true), Styled(), Styled(kLegendLine, Style::grey()), Styled(),
                     summary_line(entries, resolved, nullptr, kUnlimited), Styled::ours(host::ns("HR"))});
}

py::list footer_lines(const py::object &entries, const py::object &resolved) {
    return rendered({Styled::ours(host::ns("HR")),
                     Styled::ours(frame_budget_text(entries, resolved, nullptr), Style::grey()), Styled(),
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
    py::object form = host::str(text);
    for (const auto &step : shorter) {
        if (text_cells(form) <= columns) break;
        for (const auto &[from, to] : step) form = form.attr("replace")(from, to);
    }
    return cut_to(Styled::ours(form, Style::grey()), columns);
}

// The body of the Targets screen with its lines built when they are asked
// for: the rows' line counts (two for a replaced root, else one) are known
// up front, the lines themselves only for the rows the composer measures or
// shows.
class RowsOnDemand : public BodySource {
  public:
    RowsOnDemand(py::list visible, const FrameInput *fast, RowMarkSource *marks, Py_ssize_t selected_index,
                 py::object entries, py::object resolved, py::object expanded_replaced, Py_ssize_t columns)
        : visible_(std::move(visible)),
          fast_(fast),
          marks_(marks),
          selected_(selected_index),
          entries_(std::move(entries)),
          resolved_(std::move(resolved)),
          expanded_replaced_(std::move(expanded_replaced)),
          rows_(entries_, resolved_, expanded_replaced_, columns) {
        static PyObject *const is_root_key = PyUnicode_InternFromString("is_replaced_root");
        if (is_root_key == nullptr) throw py::error_already_set();
        if (fast_ != nullptr) rows_.use_counts_below(fast_->table->counts_below());
        const Py_ssize_t n = PyList_GET_SIZE(visible_.ptr());
        first_line_.reserve(static_cast<size_t>(n) + 1);
        Py_ssize_t at = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((i & 1023) == 1023) host::check_signals();
            first_line_.push_back(at);
            bool two_lines;
            if (fast_ != nullptr) {
                two_lines = fast_->table->rows()[position(i)].is_replaced_root;
            } else {
                py::handle entry = PyList_GET_ITEM(visible_.ptr(), i);
                two_lines = host::truth(host::item(entry, py::handle(is_root_key)));
            }
            at += two_lines ? 2 : 1;
        }
        first_line_.push_back(at);
    }

    py::object focus() const {
        const Py_ssize_t n = static_cast<Py_ssize_t>(first_line_.size()) - 1;
        if (selected_ < 0 || selected_ >= n) return py::make_tuple(0, 1);
        return py::make_tuple(first_line_[static_cast<size_t>(selected_)],
                              first_line_[static_cast<size_t>(selected_) + 1]);
    }

    Py_ssize_t total() override { return first_line_.back(); }

    // Every line is fitted to the width.
    Py_ssize_t rows(Py_ssize_t, Py_ssize_t) override { return 1; }

    Py_ssize_t row_count() const { return static_cast<Py_ssize_t>(first_line_.size()) - 1; }

    // The whole text of the selected row when the width cut it, else none.
    std::optional<Styled> selected_detail() {
        if (selected_ < 0 || selected_ >= row_count()) return std::nullopt;
        line(first_line_[static_cast<size_t>(selected_)]);
        return rows_.detail();
    }

    Styled line(Py_ssize_t index) override {
        auto after = std::upper_bound(first_line_.begin(), first_line_.end(), index);
        Py_ssize_t row = static_cast<Py_ssize_t>(after - first_line_.begin()) - 1;
        // The composer measures lines before it shows them: each row is
        // built once per frame.
        auto built = built_.find(row);
        if (built == built_.end()) {
            StyledRows lines;
            py::object record;
            if (fast_ != nullptr) record = frame_record(*fast_->table, *fast_->modes, position(row));
            RowMarks marks;
            if (marks_ != nullptr) marks = marks_->marks(row);
            rows_.entry_lines(PyList_GET_ITEM(visible_.ptr(), row), row == selected_, lines, record,
                              marks_ != nullptr ? &marks : nullptr);
            built = built_.emplace(row, std::move(lines)).first;
        }
        return built->second[static_cast<size_t>(index - first_line_[static_cast<size_t>(row)])];
    }

  private:
    // The table position of the visible row `i`.
    size_t position(Py_ssize_t i) const {
        return static_cast<size_t>((*fast_->visible_rows)[static_cast<size_t>(i)]);
    }

    py::list visible_;
    const FrameInput *fast_;
    RowMarkSource *marks_;
    Py_ssize_t selected_;
    py::object entries_, resolved_, expanded_replaced_;
    RowBuilder rows_;
    std::vector<Py_ssize_t> first_line_;
    std::unordered_map<Py_ssize_t, StyledRows> built_;
};

}  // namespace

py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced) {
    py::list header = header_lines(entries, resolved);

    StyledRows body;
    py::tuple focus = py::make_tuple(0, 1);
    CursorPosition cursor(selected_index);
    RowBuilder rows(entries, resolved, expanded_replaced);
    long long i = 0;
    for (py::handle entry : visible_entries) {
        if ((i & 1023) == 1023) host::check_signals();
        bool selected = cursor.at(i);
        const size_t start = body.size();
        rows.entry_lines(entry, selected, body);
        if (selected) focus = py::make_tuple(start, body.size());
        ++i;
    }

    py::list footer = footer_lines(entries, resolved);
    return py::make_tuple(header, rendered(body), footer, focus);
}

TargetsScreen render_targets_screen(const py::object &entries, const py::list &visible_entries,
                                    Py_ssize_t selected_index, const py::object &resolved,
                                    const py::object &expanded_replaced, const FrameSize &size, bool box_open,
                                    const FrameInput *fast, RowMarkSource *marks) {
    const Py_ssize_t columns = size.columns;
    TargetsScreen screen;
    auto body = std::make_unique<RowsOnDemand>(visible_entries, fast, marks, selected_index, entries,
                                               resolved, expanded_replaced, columns);
    screen.focus = body->focus();

    screen.header.add(tab_bar_line("targets", columns));
    screen.header.add(Styled(), 6);
    screen.header.add(cut_to(Styled(kLegendLine, Style::grey()), columns), 3);
    screen.header.add(Styled(), 5);
    screen.header.add(summary_line(entries, resolved, fast, columns), shed_last::summary);
    screen.header.add(rule_line(columns), shed_last::header_rule);

    screen.footer.add(rule_line(columns, row_position(selected_index, body->row_count())));
    screen.footer.add(budget_line(frame_budget_text(entries, resolved, fast), columns),
                      box_open ? 1 : shed_last::budget);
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
