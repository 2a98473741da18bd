// What the Targets screen shows of the module tree: which entries are rows
// (folds, and the expansion of replaced roots), where the cursor is, what a
// folded row hides, and where the search pattern lies on each row.
//
// Folding changes only what is shown: no rule, mode or count depends on it.
// The cursor is a position among the visible rows; every change of the
// folds puts it back on its module (or, where that is hidden now, on the
// nearest row above it in the tree).
#pragma once

#include <memory>
#include <vector>

#include "../../_py/py.h"
#include "../targets/search.h"
#include "../targets/tree.h"
#include "line_edit.h"

namespace rai::cfg {

namespace py = pybind11;

struct RunState;
class RowMarkSource;

// The folds of one run over the tree of its entries.
class TargetView {
  public:
    // Read the run's entries, with no folds: once, before its first frame.
    // Every other member works on the entries attached.
    void attach(const py::list &entries);

    const ModuleTree &tree() const { return *tree_; }
    // The entries' ids and type names for the search, read with the tree.
    const SearchIndex &search_index() const { return *search_index_; }

    // Positions in the entries of the visible ones, in display order: an
    // entry below a folded row is hidden, and so is one inside a replaced
    // root until its outermost replaced root is expanded. With `last`, only
    // those up to that entry.
    std::vector<Py_ssize_t> visible(const py::dict &expanded_replaced, Py_ssize_t last = -1) const;

    // A row folds when it has children and is no replaced root (a replaced
    // root keeps its own expansion toggle).
    bool foldable(Py_ssize_t entry) const;
    bool folded(Py_ssize_t entry) const { return folded_[static_cast<size_t>(entry)] != 0; }
    void set_folded(Py_ssize_t entry, bool folded);
    // Every foldable row folded and every replaced root collapsed: only the
    // top-level modules are left.
    void fold_all(py::dict &expanded_replaced);
    void open_all();
    // Open the folds above `entry` and expand the replaced root it lies in.
    void reveal(Py_ssize_t entry, py::dict &expanded_replaced);

    // A filter's mark of every entry (FilterMark, by position): an entry it
    // leaves out is no row. None: every entry may be a row.
    void set_filter(std::vector<char> marks) { filter_ = std::move(marks); }
    bool filtered() const { return !filter_.empty(); }
    char filter_mark(Py_ssize_t entry) const { return filter_[static_cast<size_t>(entry)]; }

    const std::vector<char> &folds() const { return folded_; }
    void set_folds(const std::vector<char> &folds) { folded_ = folds; }

  private:
    std::unique_ptr<ModuleTree> tree_;
    std::unique_ptr<SearchIndex> search_index_;
    std::vector<char> folded_;
    std::vector<char> filter_;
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
    // The entries that match each pattern typed, for a chain of patterns
    // each of which begins with the one before it: a character typed at the
    // end looks only among the last pattern's matches, Backspace finds a
    // shorter pattern's matches again, and n and N find the kept pattern's.
    // (The entries' ids and type names do not change during a run.)
    std::vector<std::pair<py::str, std::vector<Py_ssize_t>>> found;
    // Where the search began, given back by Esc.
    Py_ssize_t start_entry = -1;
    Py_ssize_t start_index = 0;
    Py_ssize_t start_window = 0;
    std::vector<char> start_folds;
    py::dict start_expanded;

    // The pattern in the field.
    py::str typed() const;
    // "match k of n" as the counts stand.
    py::str match_status() const;
    // The pattern whose matches the rows mark: the field's while typing, else
    // the kept one.
    py::str marked() const { return typing ? typed() : kept; }
};

// The rows of the Targets screen, in display order, with their positions in
// the run's entries.
py::list visible_targets(const RunState &state, std::vector<Py_ssize_t> *rows);

// The entry under the cursor among `rows` (the visible rows), the cursor
// first moved onto the last row when it lies beyond it; -1 without rows.
Py_ssize_t cursor_entry(RunState &state, const std::vector<Py_ssize_t> &rows);
// Put the cursor on `entry`'s row, or, while that row is hidden, on the row
// of its nearest visible ancestor.
void place_cursor(RunState &state, Py_ssize_t entry);
// Open what hides `entry` and put the cursor on it.
void go_to_entry(RunState &state, Py_ssize_t entry);

// Whether each entry has no mode in this pass, by position.
std::vector<char> pass_no_mode(const RunState &state);
// Whether the entry needs a mode in this pass.
bool needs_mode(const RunState &state, Py_ssize_t entry, const std::vector<char> &no_mode);

// What the Targets rows of this frame mark besides their modes (each row's
// fold, what a folded row hides, where the search pattern lies in it), for
// the visible `rows`: asked only for the rows that are drawn, from this
// pass's modes and the pattern that the rows mark. `state` and `rows` must
// outlive it.
std::unique_ptr<RowMarkSource> frame_marks(const RunState &state, const std::vector<Py_ssize_t> &rows);

}  // namespace rai::cfg
