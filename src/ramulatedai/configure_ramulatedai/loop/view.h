// What the Targets screen shows of the module tree: which entries are rows
// (folds, and the expansion of replaced roots), where the cursor is, what a
// folded row hides, and where the search pattern lies on each row.
//
// Folding changes only what is shown: no rule, mode or count depends on it.
// The cursor is a position among the visible rows; every change of the
// folds puts it back on its module (or, where that is hidden now, on the
// nearest row above it in the tree).
//
// A row's place among the rows, the row at a place and the number of rows
// are found through the fold tree (each row's rows below it are the entries
// right after it): every row knows what its children show, and each row's
// children know it in order, so a fold, an expansion or a look-up walks one
// path from a row to the top, whatever the size of the model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../../_py/py.h"
#include "../targets/search.h"
#include "../targets/tables.h"
#include "line_edit.h"

namespace rai::cfg {

namespace py = pybind11;

struct RunState;
class TargetsFrameSource;

// The folds of one run over the tree of its entries.
class TargetView {
  public:
    // Take the run's entries, with no folds and every replaced root
    // collapsed: once, before its first frame.
    void attach(const EntryTable &table);

    // The visible rows and the body lines they take (a replaced root takes
    // two).
    Py_ssize_t rows() const { return entries_.get(root()).rows; }
    Py_ssize_t lines() const { return entries_.get(root()).lines; }
    // The entry of visible row `row`, and the visible row of an entry that
    // is shown, and its first body line.
    Py_ssize_t entry_at(Py_ssize_t row) const;
    Py_ssize_t row_of(Py_ssize_t entry) const { return place_of(entry).first; }
    Py_ssize_t line_of(Py_ssize_t entry) const { return place_of(entry).second; }
    // The entry whose row holds body line `line`.
    Py_ssize_t entry_at_line(Py_ssize_t line) const;
    // Whether an entry is a row: no folded row above it, and neither it nor
    // a row above it in a collapsed replaced root.
    bool shown(Py_ssize_t entry) const;

    // A row folds when it has rows below it and is no replaced root (a
    // replaced root keeps its own expansion toggle).
    bool foldable(Py_ssize_t entry) const;
    bool folded(Py_ssize_t entry) const { return entries_.get(static_cast<size_t>(entry)).folded != 0; }
    void set_folded(Py_ssize_t entry, bool folded);
    // The expansion flag of a replaced root, kept under its id.
    bool expanded(Py_ssize_t root) const;
    void set_expanded(Py_ssize_t root, bool expanded);
    // Every foldable row folded and every replaced root collapsed: only the
    // top-level modules are left.
    void fold_all();
    // Every fold opened; the replaced roots stay as they are.
    void open_all();
    // Open the folds above `entry` and expand the replaced root it lies in.
    void reveal(Py_ssize_t entry);
    // The row an entry is drawn under, or -1.
    Py_ssize_t parent(Py_ssize_t entry) const { return table_->row(static_cast<size_t>(entry)).fold_parent; }

    // Changes from here on can be taken back to where `mark()` was taken.
    size_t mark();
    void take_back(size_t mark);
    void stop_marking() {
        marking_ = false;
        log_.clear();
    }

    // A filter's mark of every entry (FilterMark, by position): an entry it
    // leaves out is no row, and neither is any entry below it, since it
    // keeps none there. None: every entry may be a row.
    void set_filter(std::vector<char> marks);
    // The mark of one entry changed, the marks of its ancestors with it.
    void set_filter_mark(Py_ssize_t entry, char mark);
    bool filtered() const { return !filter_.empty(); }
    char filter_mark(Py_ssize_t entry) const { return filter_[static_cast<size_t>(entry)]; }

  private:
    // What the rows show, as sums: per entry, the rows and lines of the
    // entries below it that its children show (the top at index n), with
    // its fold, whether a collapsed replaced root hides it and whether the
    // filter leaves it out; per parent, a Fenwick tree of its children's own
    // totals, by their places.
    struct EntryState {
        int32_t rows = 0, lines = 0;
        char folded = 0, gate_closed = 0, out = 0;
    };
    struct SlotSums {
        int32_t rows = 0, lines = 0;
    };
    struct Counts {
        std::vector<EntryState> entries;
        std::vector<SlotSums> slots;
    };
    // The live values over a base: a value not written since the base was
    // taken is the base's, so that folding or opening everything takes its
    // base in one step, whatever the size of the model.
    template <class T>
    class Layer {
      public:
        void resize(size_t n) {
            values_.assign(n, T{});
            stamps_.assign(n, 0);
            epoch_ = 1;
        }
        void reset(const std::vector<T> &base) {
            base_ = &base;
            if (++epoch_ == 0) {
                std::fill(stamps_.begin(), stamps_.end(), 0);
                epoch_ = 1;
            }
        }
        const T &get(size_t i) const { return stamps_[i] == epoch_ ? values_[i] : (*base_)[i]; }
        T &set(size_t i) {
            if (stamps_[i] != epoch_) {
                values_[i] = (*base_)[i];
                stamps_[i] = epoch_;
            }
            return values_[i];
        }

      private:
        const std::vector<T> *base_ = nullptr;
        std::vector<T> values_;
        std::vector<uint32_t> stamps_;
        uint32_t epoch_ = 1;
    };
    size_t root() const { return table_->size(); }
    // The rows and lines an entry shows (itself and, when open, below it).
    std::pair<int32_t, int32_t> total(size_t entry) const;
    void recount(Counts &counts) const;
    // Every fold open (or every foldable row folded) and every replaced root
    // collapsed, with the filter's marks as they stand.
    void count_base(Counts &counts, bool folded) const;
    // Those two counted again where the marks changed since.
    void fresh_bases();
    void take_base(const Counts &counts);
    void propagate(size_t entry, std::pair<int32_t, int32_t> before);
    void tree_add(size_t parent, size_t place, int32_t rows, int32_t lines);
    std::pair<int32_t, int32_t> tree_prefix(size_t parent, size_t places) const;
    std::pair<Py_ssize_t, Py_ssize_t> place_of(Py_ssize_t entry) const;
    // The child of `parent` whose rows hold position `at` (rows or lines),
    // `at` made relative to it.
    size_t child_holding(size_t parent, Py_ssize_t &at, bool by_lines) const;
    void set_gates(size_t group, bool open);
    size_t parent_slot(size_t entry) const;

    const EntryTable *table_ = nullptr;
    Layer<EntryState> entries_;
    Layer<SlotSums> slots_;
    Counts all_open_, all_folded_;
    // The view as a whole filter found it, and whether the marks changed
    // since the two bases above were counted.
    Counts filtered_;
    bool bases_stale_ = false;
    std::vector<char> filter_;
    // Per entry: its place among its parent's children, and where each
    // parent's children begin in `children_`.
    std::vector<int32_t> place_, children_begin_, children_;
    std::vector<char> lines_of_;  // 2 for a replaced root, else 1
    // An entry inside a replaced root whose row above is not in the same
    // one: it and what lies below it show only while that root is expanded.
    std::vector<char> gate_;
    std::vector<int32_t> gates_begin_, gates_;  // by group: the gate entries
    std::vector<char> expanded_;                // by group (the first entry with the root's id)
    std::vector<int32_t> expanded_groups_;
    // Changes to take back: (entry or group, old flag, is a fold).
    struct Change {
        int32_t at;
        bool was;
        bool fold;
    };
    std::vector<Change> log_;
    bool marking_ = false;
};

// The search of the Targets screen.
struct SearchState {
    // The search field is open and takes every key.
    bool typing = false;
    // The pattern being typed, edited as the inline editors edit their text.
    LineEdit field;
    // The pattern that n and N look for, kept by Enter.
    py::str kept{""};
    // "match k of n" of the last search step (an edit of the pattern, n or
    // N): the cursor went to match k of n, or, with k 0, found no match (n
    // is 0 then too). Esc leaves both 0.
    Py_ssize_t match_number = 0;
    Py_ssize_t match_count = 0;
    // Where the search began, given back by Esc: the cursor and its window,
    // and the folds as the view's mark.
    Py_ssize_t start_entry = -1;
    Py_ssize_t start_index = 0;
    Py_ssize_t start_window = 0;
    size_t start_mark = 0;

    // The pattern in the field.
    py::str typed() const;
    // "match k of n" as the counts stand.
    py::str match_status() const;
    // The pattern whose matches the rows mark: the field's while typing, else
    // the kept one.
    py::str marked() const { return typing ? typed() : kept; }
};

// The entry under the cursor among the visible rows, the cursor first moved
// onto the last row when it lies beyond it; -1 without rows.
Py_ssize_t cursor_entry(RunState &state);
// Put the cursor on `entry`'s row, or, while that row is hidden, on the row
// of its nearest visible ancestor.
void place_cursor(RunState &state, Py_ssize_t entry);
// Open what hides `entry` and put the cursor on it.
void go_to_entry(RunState &state, Py_ssize_t entry);

// What a Targets frame of this pass shows: the counts of its header and
// footer, and each row's fields, record and marks (its fold, what a folded
// row hides, where the search pattern lies in it), asked only for the rows
// that are drawn. `state` must outlive it.
std::unique_ptr<TargetsFrameSource> frame_source(RunState &state);

}  // namespace rai::cfg
