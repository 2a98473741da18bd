#include "targets_screen.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../targets/modes.h"
#include "../targets/summaries.h"
#include "../targets/tables.h"
#include "cells.h"
#include "fit.h"
#include "marks.h"
#include "pieces.h"
#include "shown_text.h"
#include "style.h"

namespace rai::cfg {

namespace {

using host::item;
using pieces::join;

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
// the spans that repeat from row to row, built once per call.
class RowBuilder {
  public:
    RowBuilder(py::handle entries, py::handle resolved, py::handle expanded_replaced,
               Py_ssize_t columns = kUnlimited)
        : entries_(entries), resolved_(resolved), expanded_replaced_(expanded_replaced), columns_(columns) {
        py::object accent = host::ns("COLOR_ACCENT");
        attention_ = host::ns("COLOR_ATTENTION");
        glyph_ = color_text(glyph_plain_, accent);
        folded_glyph_ = color_text(folded_plain_, accent);
        collapse_ = color_text(collapse_plain_, accent);
        expand_ = color_text(expand_plain_, accent);
        needs_mode_ = color_text(needs_mode_text_, attention_);
    }

    // entry_lines(entry, selected): the lines of one visible entry, each
    // fitted to the width. The id and type name come from the model: they
    // are drawn, and measured, in their shown form. `known_record`, when
    // given, is the entry's record of this pass; `marks`, when given, what
    // the frame marks on the row besides.
    void entry_lines(py::handle entry, bool selected, py::list &out, py::handle known_record = py::handle(),
                     const RowMarks *marks = nullptr) {
        static const RowMarks no_marks;
        const RowMarks &m = marks != nullptr ? *marks : no_marks;
        py::handle cursor = selected ? cursor_on_ : cursor_off_;
        py::object raw_id = key_field(entry, keys_.id);
        py::object record =
            known_record ? py::reinterpret_borrow<py::object>(known_record) : host::item(resolved_, raw_id);
        py::object depth = key_field(entry, keys_.depth);
        py::object indent = indent_for(depth);
        py::object raw_type_name = key_field(entry, keys_.type_name);
        py::object id = shown_text(raw_id);
        py::object type_name = shown_text(raw_type_name);
        const Py_ssize_t levels = PyUnicode_GET_LENGTH(indent.ptr()) / 2;
        if (selected) detail_ = py::none();

        if (host::truth(key_field(entry, keys_.is_replaced_root))) {
            replaced_root_lines(raw_id, id, type_name, indent, levels, cursor, selected, m.match, out);
            return;
        }

        py::object marker = marker_for(entry, record);
        py::object marker_display = tuple_item(marker, 0);
        py::object marker_plain = tuple_item(marker, 1);
        std::vector<Piece> row =
            lead_pieces(cursor, selected, marker_plain, marker_display, indent, levels, m.fold);
        // A row that is drawn as its pieces are, with no mark, is known whole.
        const bool marked = m.fold != Fold::none || m.match.any();

        if (host::truth(key_field(entry, keys_.in_replaced))) {
            py::str stale = join({id, str_two_spaces_bracket_, type_name, str_stale_});
            row.push_back(id_piece(dim_piece(id, Give::keep_end, id_steps()), m.match));
            row.push_back(type_piece(dim_piece(join({two_spaces_, open_bracket_, type_name, close_bracket_}),
                                               Give::keep_start, {{40, 0}}),
                                     m.match));
            row.push_back(dim_piece(str_stale_tail_, Give::drop, {{20, 0}}));
            py::object note = empty_;
            if (m.fold == Fold::folded) {
                row.push_back(fold_note(m.hidden, false));
                note = row.back().text;
            }
            py::handle whole;
            py::str unmarked;
            if (!marked) {
                unmarked = join({cursor, marker_display, one_space_, indent, dimmed(stale)});
                whole = unmarked;
            }
            bool cut = false;
            append(out, fit_line(row, columns_, &cut, whole));
            if (selected && cut) detail_ = join({stale, note});
            return;
        }

        py::object direct = key_field(entry, keys_.direct_param_count);
        bool owns_params = pieces::positive(direct);
        py::object eff = key_field(record, keys_.eff);
        std::vector<Piece> tail;
        if (!host::is_none(eff)) {
            tail.push_back(mode_piece(eff));
            py::object source = key_field(record, keys_.source);
            if (source.ptr() == keys_.inherited || pieces::equals(source, inherited_)) {
                tail.push_back(note_piece(via_span(key_field(record, keys_.origin_id)), 20));
                py::object overridden = key_field(record, keys_.overridden);
                if (!host::is_none(overridden))
                    tail.push_back(note_piece(ignored_span(key_field(overridden, keys_.mode)), 10));
            }
        } else if (owns_params) {
            tail.push_back(styled_piece(needs_mode_text_, needs_mode_, Look::colour, attention_,
                                        Give::keep_start, {{70, 0}}));
        }
        if (owns_params) tail.push_back(note_piece(params_span(direct), 30));
        if (m.fold == Fold::folded) tail.push_back(fold_note(m.hidden, tail.empty()));

        // In terminal cells, on the visible text after the cursor: the mode
        // text starts in the same column after ids and type names with wide
        // characters, marks and emoji.
        Py_ssize_t lead = 2 + text_cells({marker_plain, one_space_, indent, id, two_spaces_, open_bracket_,
                                          type_name, close_bracket_});
        Py_ssize_t gap = 46 - lead;
        if (gap < 2) gap = 2;
        row.push_back(id_piece(plain_piece(id, Give::keep_end, id_steps()), m.match));
        py::str type_plain = join({two_spaces_, open_bracket_, type_name, close_bracket_});
        row.push_back(type_piece(styled_piece(type_plain, join({two_spaces_, type_span(type_name)}),
                                              Look::dim, py::none(), Give::keep_start, {{40, 0}}),
                                 m.match));
        Piece gap_piece = blanks_piece(gap, {{0, tail.empty() ? 0 : 2}});
        gap_piece.styled = spaces_for(gap);
        row.push_back(std::move(gap_piece));
        for (Piece &piece : tail) row.push_back(piece);
        bool cut = false;
        append(out, fit_line(row, columns_, &cut));
        if (selected && cut) {
            // `tail` holds its pieces as they were before the row was fitted.
            py::list parts;
            parts.append(id);
            parts.append(type_plain);
            if (!tail.empty()) parts.append(two_spaces_);
            for (const Piece &piece : tail) parts.append(piece.text);
            detail_ = host::steal(PyUnicode_Join(empty_.ptr(), parts.ptr()));
        }
    }

    // The number of entries below each replaced root, known already.
    void use_counts_below(const py::dict &counts) {
        child_counts_ = counts;
        counts_built_ = true;
    }

    // The whole text of the selected row when the width cut it, else none.
    py::object detail() const { return detail_; }

  private:
    // The order in which the pieces of a row give way, lowest first: the gap
    // narrows (0), the notes go (10 the ignored rule, 20 the origin or the
    // stale mark, 30 the parameter count), the fold note shortens (35, 55,
    // 75), the type name is cut (40), the indent narrows (50), the id is cut
    // to 16 cells (60), the mode text is cut (70), the id to one cell (80),
    // the indent goes (90).
    static std::vector<Step> id_steps() { return {{60, 16}, {80, 1}}; }

    // Cursor, marker and the blank after it, and the indent, which narrows
    // to one blank a level, then goes. A row with children has its fold
    // glyph in the last cell before its id.
    std::vector<Piece> lead_pieces(py::handle cursor, bool selected, py::handle marker_plain,
                                   py::handle marker_display, py::handle indent, Py_ssize_t levels,
                                   Fold fold) {
        std::vector<Piece> row;
        row.reserve(12);
        row.push_back(
            styled_piece(selected ? cursor_plain_on_ : cursor_off_, cursor, Look::plain, py::none()));
        row.back().cells = 2;
        row.push_back(styled_piece(marker_plain, marker_display, Look::plain, py::none()));
        row.back().cells = 5;
        if (fold != Fold::none && levels == 0) {
            row.push_back(fold_glyph(fold));
            return row;
        }
        row.push_back(plain_piece(one_space_));
        row.back().cells = 1;
        const Py_ssize_t blanks = fold == Fold::none ? 2 * levels : 2 * levels - 1;
        const Py_ssize_t narrow = fold == Fold::none ? levels : levels - 1;
        Piece indent_piece = blanks_piece(blanks, {{50, narrow}, {90, 0}});
        indent_piece.styled =
            fold == Fold::none ? py::reinterpret_borrow<py::object>(indent) : spaces_for(blanks);
        row.push_back(std::move(indent_piece));
        if (fold != Fold::none) row.push_back(fold_glyph(fold));
        return row;
    }

    // "▾" before the id of an open row with children, "▸" (in the accent
    // colour) before a folded one.
    Piece fold_glyph(Fold fold) const {
        Piece glyph = fold == Fold::open
                          ? styled_piece(open_plain_, open_glyph_, Look::plain, py::none())
                          : styled_piece(folded_plain_, folded_glyph_, Look::plain, py::none());
        glyph.cells = 1;
        return glyph;
    }

    // What a folded row hides, after the row's other notes (`first`: as the
    // first of them, right after the gap): "▸ 12 modules folded, 3 need a
    // mode", worded more shortly as the row narrows, the count of those
    // that need a mode kept longest.
    Piece fold_note(const BelowCount &hidden, bool first) const {
        const std::string count = std::to_string(hidden.modules);
        const std::string sep = first ? "" : "   ";
        const std::string head =
            "\u25b8 " + count + (hidden.modules == 1 ? " module folded" : " modules folded");
        const std::string short_head = "\u25b8 " + count + " folded";
        std::vector<std::pair<py::object, py::object>> forms;
        auto form = [&](const std::string &lead, bool with_need) {
            if (!with_need) {
                forms.emplace_back(py::str(sep + lead), join({py::str(sep), dimmed(py::str(lead))}));
                return;
            }
            const std::string need =
                std::to_string(hidden.need_mode) + (hidden.need_mode == 1 ? " needs a mode" : " need a mode");
            forms.emplace_back(
                py::str(sep + lead + ", " + need),
                join({py::str(sep), dimmed(py::str(lead + ",")), py::str(" "),
                      py::reinterpret_borrow<py::str>(color_text(py::str(need), attention_))}));
        };
        const bool need = hidden.need_mode > 0;
        form(head, need);
        form(short_head, need);
        if (need) form(short_head, false);
        forms.emplace_back(empty_, empty_);
        std::vector<Step> steps =
            need ? std::vector<Step>{{35, 0}, {55, 0}, {75, 0}} : std::vector<Step>{{35, 0}, {75, 0}};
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
    void replaced_root_lines(py::handle raw_id, py::handle id, py::handle type_name, py::handle indent,
                             Py_ssize_t levels, py::handle cursor, bool selected, const EntryMatch &match,
                             py::list &out) {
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
        first.push_back(
            styled_piece(selected ? cursor_plain_on_ : cursor_off_, cursor, Look::plain, py::none()));
        first.back().cells = 2;
        first.push_back(styled_piece(glyph_plain_, glyph_, Look::plain, py::none()));
        first.push_back(plain_piece(three_spaces_));
        Piece indent_piece = blanks_piece(2 * levels, {{50, levels}, {90, 0}});
        indent_piece.styled = py::reinterpret_borrow<py::object>(indent);
        first.push_back(std::move(indent_piece));
        first.push_back(id_piece(plain_piece(id, Give::keep_end, id_steps()), match));
        py::str type_plain = join({two_spaces_, open_bracket_, type_name, close_bracket_});
        first.push_back(type_piece(styled_piece(type_plain, join({two_spaces_, type_span(type_name)}),
                                                Look::dim, py::none(), Give::keep_start, {{40, 0}}),
                                   match));
        first.push_back(styled_piece(join({three_spaces_, restructured_plain_}),
                                     join({three_spaces_, restructured_}), Look::dim, py::none(),
                                     Give::keep_start, {{10, 0}}));
        bool cut_first = false;
        out.append(fit_line(first, columns_, &cut_first));

        py::object children = child_count(raw_id);
        py::str count = pieces::text_of(children);
        const bool one = PyLong_Check(children.ptr()) && PyLong_AsLong(children.ptr()) == 1;
        py::str below_head = join({below_open_, count, one ? one_below_ : many_below_});
        py::str below = join({below_head, below_rest_});
        py::handle toggle = is_open ? collapse_ : expand_;
        py::str whole = join({six_spaces_, dimmed(join({below, two_spaces_})), toggle});
        std::vector<Piece> second;
        second.push_back(plain_piece(six_spaces_));
        second.push_back(dim_piece(below, Give::keep_start, {{2, text_cells(below_head) + 1}, {7, 0}}));
        second.push_back(plain_piece(two_spaces_));
        second.push_back(
            styled_piece(is_open ? collapse_plain_ : expand_plain_, toggle, Look::plain, py::none()));
        bool cut_second = false;
        out.append(fit_line(second, columns_, &cut_second, whole));
        if (selected && (cut_first || cut_second)) detail_ = join({id, type_plain, two_spaces_, below_head});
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

    // marker[i] of a (display, plain) marker, as the host's subscription.
    static py::object tuple_item(const py::object &marker, Py_ssize_t i) {
        if (PyTuple_CheckExact(marker.ptr()) && PyTuple_GET_SIZE(marker.ptr()) > i)
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(marker.ptr(), i));
        return marker[py::int_(i)];
    }

    static void append(py::list &out, const py::str &line) {
        if (PyList_Append(out.ptr(), line.ptr()) != 0) throw py::error_already_set();
    }

    // make_target_marker(entry, record). Its result depends only on the
    // entry's in_replaced and own-parameter test and on the record's mode
    // and source, so rows with the modes and sources of a resolution (held
    // as the interned texts) share one marker per combination within a call;
    // any other record is asked for its marker directly.
    py::object marker_for(py::handle entry, py::handle record) {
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
        if (slot < 0)
            return make_target_marker(py::reinterpret_borrow<py::object>(entry),
                                      py::reinterpret_borrow<py::object>(record));
        py::object &cached = markers_[static_cast<size_t>(slot)];
        if (!cached)
            cached = make_target_marker(py::reinterpret_borrow<py::object>(entry),
                                        py::reinterpret_borrow<py::object>(record));
        return cached;
    }

    // A cached (visible text, drawn text) pair under `key`, made by `make`
    // on first need. Only exact texts and integers are cached.
    template <typename Make>
    static py::tuple cached_pair(py::dict &cache, py::handle key, Make &&make) {
        const bool cacheable = PyUnicode_CheckExact(key.ptr()) || PyLong_CheckExact(key.ptr());
        if (cacheable) {
            PyObject *have = PyDict_GetItemWithError(cache.ptr(), key.ptr());
            if (have != nullptr) return py::reinterpret_borrow<py::tuple>(have);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        py::tuple pair = make();
        if (cacheable) cache[key] = pair;
        return pair;
    }

    static py::tuple dim_pair(const py::str &text) { return py::make_tuple(text, dimmed(text)); }

    // dim("  (via " + origin_id + ")"), once per origin.
    py::tuple via_span(py::handle origin_id) {
        return cached_pair(via_spans_, origin_id,
                           [&] { return dim_pair(join({via_open_, shown_text(origin_id), close_paren_})); });
    }

    // dim("  — your " + mode_verb(mode) + " here is ignored"), once per mode.
    py::tuple ignored_span(py::handle mode) {
        return cached_pair(ignored_spans_, mode, [&] {
            py::object verb = mode_verb(py::reinterpret_borrow<py::object>(mode));
            return dim_pair(join({your_, verb, ignored_}));
        });
    }

    // dim("   params=" + format_human_count(count)), once per exact count.
    py::tuple params_span(py::handle count) {
        return cached_pair(params_spans_, count, [&] {
            return dim_pair(
                join({params_prefix_, format_human_count(py::reinterpret_borrow<py::object>(count))}));
        });
    }

    // A note after the mode text, which goes whole when the row is too wide.
    static Piece note_piece(const py::tuple &pair, int order) {
        return styled_piece(pair[0], pair[1], Look::dim, py::none(), Give::drop, {{order, 0}});
    }

    // dim("[" + type_name + "]"), once per type name.
    py::object type_span(py::handle type_name) {
        PyObject *have = PyDict_GetItemWithError(type_spans_.ptr(), type_name.ptr());
        if (have != nullptr) return py::reinterpret_borrow<py::object>(have);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::str span = dimmed(join({open_bracket_, type_name, close_bracket_}));
        type_spans_[type_name] = span;
        return std::move(span);
    }

    // color_text("mode=" + mode_verb(eff), get_color_hex_for_mode(eff)), once
    // per mode, as a piece cut at its end.
    Piece mode_piece(py::handle eff) {
        py::tuple pair;
        PyObject *have = PyDict_GetItemWithError(mode_spans_.ptr(), eff.ptr());
        if (have != nullptr) {
            pair = py::reinterpret_borrow<py::tuple>(have);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object mode = py::reinterpret_borrow<py::object>(eff);
            py::str text = join({mode_prefix_, mode_verb(mode)});
            py::object colour = get_color_hex_for_mode(mode);
            pair = py::make_tuple(text, color_text(text, colour), colour);
            mode_spans_[eff] = pair;
        }
        return styled_piece(pair[0], pair[1], Look::colour, pair[2], Give::keep_start, {{70, 0}});
    }

    // Two spaces per level of depth, as the host's "  " * depth.
    py::object indent_for(py::handle depth) {
        if (PyLong_CheckExact(depth.ptr())) {
            long long d = PyLong_AsLongLong(depth.ptr());
            if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (d < 0) d = 0;
            if (d < 256) {
                while (static_cast<long long>(indents_.size()) <= d)
                    indents_.push_back(pieces::spaces(2 * static_cast<Py_ssize_t>(indents_.size())));
                return indents_[static_cast<size_t>(d)];
            }
        }
        PyObject *s = PyNumber_Multiply(two_spaces_.ptr(), depth.ptr());
        if (s == nullptr) throw py::error_already_set();
        py::object indent = py::reinterpret_steal<py::object>(s);
        if (!PyUnicode_Check(indent.ptr())) host::raise(PyExc_TypeError, "depth must be an integer");
        return indent;
    }

    py::object spaces_for(Py_ssize_t n) {
        while (static_cast<Py_ssize_t>(gaps_.size()) <= n)
            gaps_.push_back(pieces::spaces(static_cast<Py_ssize_t>(gaps_.size())));
        return gaps_[static_cast<size_t>(n)];
    }

    py::handle entries_;
    py::handle resolved_;
    py::handle expanded_replaced_;
    Py_ssize_t columns_;
    py::object detail_ = py::none();

    py::str empty_{""};
    py::str one_space_{" "};
    py::str two_spaces_{"  "};
    py::str three_spaces_{"   "};
    py::str six_spaces_{"      "};
    py::str open_bracket_{"["};
    py::str close_bracket_{"]"};
    py::str close_paren_{")"};
    py::str str_two_spaces_bracket_{"  ["};
    py::str str_stale_{"] (id stale)"};
    py::str str_stale_tail_{" (id stale)"};
    py::str one_below_{" module below"};
    py::str many_below_{" modules below"};
    py::str inherited_{"inherited"};
    py::str mode_prefix_{"mode="};
    py::str via_open_{"  (via "};
    py::str your_{"  \u2014 your "};
    py::str ignored_{" here is ignored"};
    py::str params_prefix_{"   params="};
    py::str below_open_{"\u2514 "};
    py::str below_rest_{" \u2014 ids won't exist at train time \u00b7 target by type (P/T), not id"};
    py::str cursor_plain_on_{"> "};
    py::str cursor_on_ = color(cursor_plain_on_, "E8EEEC");
    py::str glyph_plain_{"\u21af"};
    py::str open_plain_{"\u25be"};
    py::str folded_plain_{"\u25b8"};
    py::str open_glyph_ = dimmed(open_plain_);
    py::object folded_glyph_;
    py::str collapse_plain_{"[\u2190 collapse]"};
    py::str expand_plain_{"[\u2192 expand]"};
    py::str needs_mode_text_{"needs a mode"};
    py::str restructured_plain_{"will be restructured for NRV before training"};
    py::object attention_;
    py::str cursor_off_{"  "};
    py::str restructured_ = dimmed(restructured_plain_);
    py::object glyph_;
    py::object collapse_;
    py::object expand_;
    py::object needs_mode_;

    Keys keys_;
    py::object markers_[8];
    py::dict via_spans_;
    py::dict ignored_spans_;
    py::dict params_spans_;
    py::dict type_spans_;
    py::dict mode_spans_;
    py::dict child_counts_;
    bool counts_built_ = false;
    std::vector<py::object> indents_;
    std::vector<py::object> gaps_;
};

py::str summary_text(Py_ssize_t need, const std::function<Py_ssize_t()> &rule_count, Py_ssize_t columns) {
    py::str status_text;
    py::object status_colour;
    if (need == 0) {
        status_text = py::str("  \u2713 every parameter is ramulated or tracked");
        status_colour = host::ns("COLOR_RAMULATE");
    } else {
        status_text = py::str("  \u26a0 " + std::to_string(need) +
                              (need == 1 ? " module still needs" : " modules still need") + " a mode");
        status_colour = host::ns("COLOR_ATTENTION");
    }
    py::str status = py::reinterpret_borrow<py::str>(color_text(status_text, status_colour));
    Py_ssize_t pad = 58 - text_cells(status_text);
    if (pad < 2) pad = 2;
    Py_ssize_t rules = rule_count();
    py::object accent = host::ns("COLOR_ACCENT");
    py::str hint_text("[y] type rules (" + std::to_string(rules) + ")");
    py::str hint = py::reinterpret_borrow<py::str>(color_text(hint_text, accent));
    py::str whole = join({status, pieces::spaces(pad), hint});
    if (columns == kUnlimited) return whole;
    std::vector<Piece> line;
    line.push_back(
        styled_piece(status_text, status, Look::colour, status_colour, Give::keep_start, {{2, 0}}));
    line.push_back(blanks_piece(pad, {{0, 2}}));
    line.push_back(styled_piece(hint_text, hint, Look::colour, accent, Give::drop, {{1, 0}}));
    return fit_line(line, columns, nullptr, whole);
}

py::str summary_line(const py::object &entries, const py::object &resolved, const FrameInput *fast,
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

py::list header_lines(const py::object &entries, const py::object &resolved, const py::object &hr,
                      const FrameInput *fast = nullptr) {
    py::list header;
    header.append(render_tab_bar(py::str("targets")));
    header.append(py::str(""));
    header.append(dim(py::str(kLegendLine)));
    header.append(py::str(""));
    header.append(summary_line(entries, resolved, fast, kUnlimited));
    header.append(hr);
    return header;
}

py::object frame_budget_text(const py::object &entries, const py::object &resolved, const FrameInput *fast) {
    return fast != nullptr ? table_budget_line(*fast->table, *fast->modes)
                           : build_budget_line(entries, resolved);
}

py::list footer_lines(const py::object &entries, const py::object &resolved, const py::object &hr,
                      const FrameInput *fast = nullptr) {
    py::list footer;
    footer.append(hr);
    footer.append(dim(frame_budget_text(entries, resolved, fast)));
    footer.append(py::str(""));
    footer.append(hints_line(kKeyHints, kUnlimited));
    return footer;
}

// The budget line in the first of its forms that fits: each form words it
// more shortly than the one before and keeps every figure.
py::str budget_line(py::handle text, Py_ssize_t columns) {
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
    return dimmed(keep_start_cells(form, columns));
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
    py::object selected_detail() {
        if (selected_ < 0 || selected_ >= row_count()) return py::none();
        line(first_line_[static_cast<size_t>(selected_)]);
        return rows_.detail();
    }

    py::object line(Py_ssize_t index) override {
        auto after = std::upper_bound(first_line_.begin(), first_line_.end(), index);
        Py_ssize_t row = static_cast<Py_ssize_t>(after - first_line_.begin()) - 1;
        // The composer measures lines before it shows them: each row is
        // built once per frame.
        auto built = built_.find(row);
        if (built == built_.end()) {
            py::list lines;
            py::object record;
            if (fast_ != nullptr) record = frame_record(*fast_->table, *fast_->modes, position(row));
            RowMarks marks;
            if (marks_ != nullptr) marks = marks_->marks(row);
            rows_.entry_lines(PyList_GET_ITEM(visible_.ptr(), row), row == selected_, lines, record,
                              marks_ != nullptr ? &marks : nullptr);
            built = built_.emplace(row, std::move(lines)).first;
        }
        return built->second[py::int_(index - first_line_[static_cast<size_t>(row)])];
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
    std::unordered_map<Py_ssize_t, py::list> built_;
};

}  // namespace

py::object render_targets_lines(py::object entries, py::object visible_entries, py::object selected_index,
                                py::object resolved, py::object expanded_replaced) {
    py::object hr = host::ns("HR");
    py::list header = header_lines(entries, resolved, hr);

    py::list body;
    py::tuple focus = py::make_tuple(0, 1);
    CursorPosition cursor(selected_index);
    RowBuilder rows(entries, resolved, expanded_replaced);
    long long i = 0;
    for (py::handle entry : visible_entries) {
        if ((i & 1023) == 1023) host::check_signals();
        bool selected = cursor.at(i);
        Py_ssize_t start = PyList_GET_SIZE(body.ptr());
        rows.entry_lines(entry, selected, body);
        if (selected) focus = py::make_tuple(start, PyList_GET_SIZE(body.ptr()));
        ++i;
    }

    py::list footer = footer_lines(entries, resolved, hr);
    return py::make_tuple(header, body, footer, focus);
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
    screen.header.add(py::str(""), 6);
    screen.header.add(dimmed(keep_start_cells(py::str(kLegendLine), columns)), 3);
    screen.header.add(py::str(""), 5);
    screen.header.add(summary_line(entries, resolved, fast, columns), shed_last::summary);
    screen.header.add(rule_line(columns), shed_last::header_rule);

    screen.footer.add(rule_line(columns, row_position(selected_index, body->row_count())));
    screen.footer.add(budget_line(frame_budget_text(entries, resolved, fast), columns),
                      box_open ? 1 : shed_last::budget);
    py::object detail = body->selected_detail();
    if (host::is_none(detail))
        screen.footer.add(py::str(""), 4);
    else
        add_detail(screen.footer, detail, columns);
    screen.footer.add(hints_line(kScreenKeyHints, columns), shed_last::hints);
    screen.body = std::move(body);
    return screen;
}

}  // namespace rai::cfg
