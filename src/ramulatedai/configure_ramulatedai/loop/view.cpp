/*
 * Keeps the Targets screen's visible rows countable and indexable as folds, replaced-root
 * expansions and filter marks change. Each entry's EntryState holds whether it is folded, behind a
 * closed gate or filtered out, plus the rows and terminal lines its visible children take. Each
 * parent also keeps a Fenwick tree over its children's totals in slots_, so a row or line number
 * can be turned into an entry, and back, by descending the fold tree. attach builds the child and
 * gate tables and two base counts; single changes go through propagate, while fold_all, open_all
 * and set_filter swap in a whole Counts. mark and take_back undo the folds and expansions logged
 * since a mark, and the free functions and FrameRows read the view to place the cursor and fill a
 * frame.
 */
#include "view.h"

#include <algorithm>
#include <cstring>

#include "../terminal/marks.h"
#include "../terminal/targets_screen.h"
#include "filter.h"
#include "run_state.h"

namespace rai::cfg {

// --- The fold tree's counts -----------------------------------------------

namespace {

// Lowest set bit of i by two's complement, the step of a Fenwick tree: 12 (1100) gives 4, 6 gives
// 2, 0 gives 0.
size_t lowest_bit(size_t i) { return i & (~i + 1); }

}  // namespace

// Replaces the live state wholesale with a counted Counts; nothing is propagated, so the Counts
// must already agree with the current folds, gates and marks.
void TargetView::take_base(const Counts &counts) {
    entries_.reset(counts.entries);
    slots_.reset(counts.slots);
}

// A fold_parent below zero means a top-level entry, whose parent slot is root(), the extra parent
// index n of the child tables that sums the whole view.
size_t TargetView::parent_slot(size_t entry) const {
    const int32_t p = table_->row(entry).fold_parent;
    return p < 0 ? root() : static_cast<size_t>(p);
}

// An entry's contribution to its parent: nothing when gated or filtered out, only its own row when
// folded, else its row plus all its visible children take; e.g. a folded entry with 5 rows below
// it gives (1, 1), or (1, 2) for a replaced root.
std::pair<int32_t, int32_t> TargetView::total(size_t entry) const {
    const EntryState &e = entries_.get(entry);
    if (e.gate_closed || e.out) return {0, 0};
    if (e.folded) return {1, lines_of_[entry]};
    return {1 + e.rows, lines_of_[entry] + e.lines};
}

// Adds a change of one child's total to its parent's Fenwick block, 1-based within the block: the
// child at place 2 of 4 starts at j 3, updates slots 3 and 4, and stops at 8, which exceeds the
// count.
void TargetView::tree_add(size_t parent, size_t place, int32_t rows, int32_t lines) {
    const size_t base = static_cast<size_t>(children_begin_[parent]);
    const size_t count = static_cast<size_t>(children_begin_[parent + 1]) - base;
    for (size_t j = place + 1; j <= count; j += lowest_bit(j)) {
        SlotSums &sums = slots_.set(base + j - 1);
        sums.rows += rows;
        sums.lines += lines;
    }
}

// Sum of the totals of a parent's first `places` children: places 6 reads slot 6 (children 5 and
// 6) and then slot 4 (children 1 to 4); places 0 gives (0, 0).
std::pair<int32_t, int32_t> TargetView::tree_prefix(size_t parent, size_t places) const {
    const size_t base = static_cast<size_t>(children_begin_[parent]);
    int32_t rows = 0, lines = 0;
    for (size_t j = places; j > 0; j -= lowest_bit(j)) {
        const SlotSums &sums = slots_.get(base + j - 1);
        rows += sums.rows;
        lines += sums.lines;
    }
    return {rows, lines};
}

// Fenwick descent: finds the child whose total covers offset `at`, counted in rows or lines, among
// the parent's children, and leaves `at` as the offset within that child's total. Each step tries
// the largest power of two that fits, and a block whose sum is at most `at` lies wholly before it.
// Needs `at` below the sum of the children's totals.
size_t TargetView::child_holding(size_t parent, Py_ssize_t &at, bool by_lines) const {
    const size_t base = static_cast<size_t>(children_begin_[parent]);
    const size_t count = static_cast<size_t>(children_begin_[parent + 1]) - base;
    // Largest power of two not above count: 5 children start at step 4.
    size_t step = 1;
    while (step * 2 <= count) step *= 2;
    size_t before = 0;  // children wholly before `at`
    for (; step > 0; step /= 2) {
        // Skips steps that would run past the last child; with 5 children and before at 4, step 2
        // is skipped.
        if (before + step > count) continue;
        const SlotSums &sums = slots_.get(base + before + step - 1);
        const int32_t value = by_lines ? sums.lines : sums.rows;
        // Worked: totals 3, 1, 2 and at 4: step 2 reads children 1 and 2, summing 4 <= 4, so
        // before becomes 2 and at 0; step 1 reads child 3's 2 > 0, so the third child is returned
        // with at 0, its own row.
        if (value <= at) {
            before += step;
            at -= value;
        }
    }
    return static_cast<size_t>(children_[base + before]);
}

// Fills rows and lines of counts.entries and builds every parent's Fenwick block from the folded,
// gate_closed and out flags already in counts; the rows and lines fields must start at zero, as
// count_base and set_filter leave them.
void TargetView::recount(Counts &counts) const {
    const size_t n = table_->size();
    // Children come after their parents: from the end, each entry's total is
    // complete when it is added to its parent's.
    for (size_t i = n; i-- > 0;) {
        const EntryState &e = counts.entries[i];
        int32_t rows = 0, lines = 0;
        if (!e.gate_closed && !e.out) {
            rows = 1;
            lines = lines_of_[i];
            if (!e.folded) {
                rows += e.rows;
                lines += e.lines;
            }
        }
        // Top-level entries add into entry n, so counts.entries[n] ends with the totals of the
        // whole view.
        const size_t p = parent_slot(i);
        counts.entries[p].rows += rows;
        counts.entries[p].lines += lines;
        // Each child's plain total goes to its own slot first; the second pass turns these values
        // into Fenwick sums.
        counts.slots[static_cast<size_t>(children_begin_[p] + place_[i])] = {rows, lines};
    }
    // Each parent's children's totals into a Fenwick tree, in place.
    for (size_t p = 0; p <= n; ++p) {
        const size_t base = static_cast<size_t>(children_begin_[p]);
        const size_t count = static_cast<size_t>(children_begin_[p + 1]) - base;
        // Linear Fenwick build: each slot, already complete when reached, passes its sum up to the
        // slot covering it, j + lowest_bit(j); with 4 children slot 1 adds into 2, 2 into 4, 3
        // into 4, and 4 has none within the count.
        for (size_t j = 1; j <= count; ++j) {
            const size_t up = j + lowest_bit(j);
            if (up > count) continue;
            counts.slots[base + up - 1].rows += counts.slots[base + j - 1].rows;
            counts.slots[base + up - 1].lines += counts.slots[base + j - 1].lines;
        }
    }
}

// Must run before any other member. Starts with every fold open and every gate closed, with no
// expansions, no filter and an empty undo log.
void TargetView::attach(const EntryTable &table) {
    table_ = &table;
    const size_t n = table.size();
    // The children of each entry, and of the top (index n), in order.
    children_begin_.assign(n + 2, 0);
    place_.assign(n, 0);
    // Counting pass: each child takes the next place under its parent while children_begin_[p + 1]
    // counts them; after the prefix sum the block of p is children_begin_[p] up to
    // children_begin_[p + 1].
    for (size_t i = 0; i < n; ++i) {
        const size_t p = parent_slot(i);
        place_[i] = children_begin_[p + 1]++;
    }
    // Counts into block starts: counts 2, 0, 3 under parents 0, 1, 2 become starts 0, 2, 2, 5.
    for (size_t p = 0; p <= n; ++p) children_begin_[p + 1] += children_begin_[p];
    children_.resize(n);
    for (size_t i = 0; i < n; ++i)
        children_[static_cast<size_t>(children_begin_[parent_slot(i)] + place_[i])] = static_cast<int32_t>(i);

    lines_of_.resize(n);
    gate_.assign(n, 0);
    gates_begin_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const EntryTable::Row &row = table.row(i);
        // A replaced root takes two terminal lines, every other row one; FrameRows::row_lines
        // keeps the same rule.
        lines_of_[i] = row.is_replaced_root ? 2 : 1;
        // A gate is an entry of a replaced region whose fold parent is missing, lies outside any
        // replaced region, or lies under another replaced root; a closed gate contributes nothing,
        // which hides its whole subtree.
        if (!row.in_replaced) continue;
        const int32_t p = row.fold_parent;
        const bool same_root = p >= 0 && table.row(static_cast<size_t>(p)).in_replaced &&
                               table.row(static_cast<size_t>(p)).replaced_root == row.replaced_root;
        if (same_root) continue;
        gate_[i] = 1;
        // Gates are counted per replaced_root at index root + 1, prefix-summed into gates_begin_,
        // and then placed, the same layout as the child tables.
        ++gates_begin_[static_cast<size_t>(row.replaced_root) + 1];
    }
    for (size_t g = 0; g < n; ++g) gates_begin_[g + 1] += gates_begin_[g];
    gates_.resize(static_cast<size_t>(gates_begin_[n]));
    {
        // Each group's cursor starts at its block start and advances as gates are placed, keeping
        // entry order within a group.
        std::vector<int32_t> fill(gates_begin_.begin(), gates_begin_.end() - 1);
        for (size_t i = 0; i < n; ++i)
            if (gate_[i])
                gates_[static_cast<size_t>(fill[static_cast<size_t>(table.row(i).replaced_root)]++)] =
                    static_cast<int32_t>(i);
    }
    // Expansion is held per group, at the first entry with the root's id; expanded_groups_ lists
    // groups set to expanded, possibly more than once.
    expanded_.assign(n, 0);
    expanded_groups_.clear();

    // The filter is cleared before the bases are counted, since count_base reads filter_; the live
    // entries_ and slots_ are then sized and given the all-open base.
    filter_.clear();
    filtered_ = Counts();
    bases_stale_ = false;
    count_base(all_open_, false);
    count_base(all_folded_, true);
    entries_.resize(n + 1);
    slots_.resize(n);
    take_base(all_open_);
    log_.clear();
    marking_ = false;
}

// Counts one base from scratch: gates closed as attached, every foldable entry folded or none, and
// the current filter's out marks.
void TargetView::count_base(Counts &counts, bool folded) const {
    const size_t n = table_->size();
    counts.entries.assign(n + 1, EntryState{});
    counts.slots.assign(n, SlotSums{});
    for (size_t i = 0; i < n; ++i) {
        EntryState &e = counts.entries[i];
        e.gate_closed = gate_[i];
        e.folded = folded && foldable(static_cast<Py_ssize_t>(i)) ? 1 : 0;
        e.out = !filter_.empty() && filter_[i] == FilterMark::filtered_out ? 1 : 0;
    }
    recount(counts);
}

// Pushes the change of the entry's total, measured against `before` taken before its flag changed,
// into each parent's Fenwick block and its rows and lines. A parent that shows its children
// changes its own total by the same amount, so the same delta carries on upward; the walk stops at
// the root or at a parent that hides its children, whose own total stays as it was.
void TargetView::propagate(size_t entry, std::pair<int32_t, int32_t> before) {
    std::pair<int32_t, int32_t> after = total(entry);
    int32_t rows = after.first - before.first, lines = after.second - before.second;
    // A zero delta, e.g. folding an entry that is already filtered out, changes nothing above it.
    while (rows != 0 || lines != 0) {
        const size_t p = parent_slot(entry);
        tree_add(p, static_cast<size_t>(place_[entry]), rows, lines);
        EntryState &parent = entries_.set(p);
        parent.rows += rows;
        parent.lines += lines;
        // A parent that is folded or out of sight shows none of it.
        if (p == root() || parent.folded || parent.gate_closed || parent.out) return;
        entry = p;
    }
}

// An entry's subtree runs up to row.end exclusive, so end > entry + 1 means at least one
// descendant; replaced roots never fold.
bool TargetView::foldable(Py_ssize_t entry) const {
    const EntryTable::Row &row = table_->row(static_cast<size_t>(entry));
    return row.end > entry + 1 && !row.is_replaced_root;
}

void TargetView::set_folded(Py_ssize_t entry, bool folded) {
    const size_t i = static_cast<size_t>(entry);
    // An unfoldable entry or one already in that state is left alone and nothing is logged.
    if (!foldable(entry) || (entries_.get(i).folded != 0) == folded) return;
    // Logs the state to return to, which take_back replays.
    if (marking_) log_.push_back({static_cast<int32_t>(entry), !folded, true});
    std::pair<int32_t, int32_t> before = total(i);
    entries_.set(i).folded = folded ? 1 : 0;
    propagate(i, before);
}

// Entries sharing the root's id share one expansion flag, held at first_with_id's position.
bool TargetView::expanded(Py_ssize_t root) const {
    Py_ssize_t group = table_->first_with_id(static_cast<size_t>(root));
    return expanded_[static_cast<size_t>(group)] != 0;
}

// Opens or closes each gate of the group in turn, propagating each so the counts stay exact; a
// gate already in that state has a zero delta.
void TargetView::set_gates(size_t group, bool open) {
    for (int32_t k = gates_begin_[group]; k < gates_begin_[group + 1]; ++k) {
        const size_t gate = static_cast<size_t>(gates_[static_cast<size_t>(k)]);
        std::pair<int32_t, int32_t> before = total(gate);
        entries_.set(gate).gate_closed = open ? 0 : 1;
        propagate(gate, before);
    }
}

void TargetView::set_expanded(Py_ssize_t root, bool expanded) {
    const size_t group = static_cast<size_t>(table_->first_with_id(static_cast<size_t>(root)));
    if ((expanded_[group] != 0) == expanded) return;
    if (marking_) log_.push_back({static_cast<int32_t>(group), !expanded, false});
    expanded_[group] = expanded ? 1 : 0;
    // fold_all and open_all walk this list instead of every flag, so it must hold each group ever
    // set expanded.
    if (expanded) expanded_groups_.push_back(static_cast<int32_t>(group));
    set_gates(group, expanded);
}

// The bases carry the filter's out marks, so they are recounted only after set_filter or
// set_filter_mark has marked them stale.
void TargetView::fresh_bases() {
    if (!bases_stale_) return;
    count_base(all_open_, false);
    count_base(all_folded_, true);
    bases_stale_ = false;
}

void TargetView::fold_all() {
    // The flags set are only cleared; none is added.
    for (int32_t group : expanded_groups_) expanded_[static_cast<size_t>(group)] = 0;
    expanded_groups_.clear();
    fresh_bases();
    take_base(all_folded_);
}

void TargetView::open_all() {
    // The replaced roots expanded now, each once.
    std::vector<int32_t> open;
    for (int32_t group : expanded_groups_)
        if (expanded_[static_cast<size_t>(group)]) open.push_back(group);
    // Sorting and unique drop repeats left by toggling a group several times: 7, 3, 7 becomes 3,
    // 7.
    std::sort(open.begin(), open.end());
    open.erase(std::unique(open.begin(), open.end()), open.end());
    fresh_bases();
    take_base(all_open_);
    expanded_groups_ = open;
    for (int32_t group : open) set_gates(static_cast<size_t>(group), true);
}

void TargetView::reveal(Py_ssize_t entry) {
    const EntryTable::Row &row = table_->row(static_cast<size_t>(entry));
    // Unfolds every ancestor, nearest first, and then expands the entry's replaced root when it
    // lies in one; each step is logged while marking.
    for (Py_ssize_t above = row.fold_parent; above >= 0; above = parent(above)) set_folded(above, false);
    if (row.in_replaced) set_expanded(row.replaced_root, true);
}

// Shown when the entry itself is neither gated nor filtered out and no ancestor is folded or
// gated; the walk takes one step per ancestor.
bool TargetView::shown(Py_ssize_t entry) const {
    size_t i = static_cast<size_t>(entry);
    if (entries_.get(i).gate_closed || entries_.get(i).out) return false;
    for (int32_t p = table_->row(i).fold_parent; p >= 0;
         p = table_->row(static_cast<size_t>(p)).fold_parent) {
        const EntryState &above = entries_.get(static_cast<size_t>(p));
        if (above.folded || above.gate_closed) return false;
    }
    return true;
}

// Row and line where the entry's own row starts: at each level, the totals of the siblings before
// it, plus the parent's own row and lines, up to the root. E.g. the child at place 1 of a
// top-level entry at place 3, with 2 rows in the first child and 10 rows before the parent: 2 + 1
// + 10 = 13.
std::pair<Py_ssize_t, Py_ssize_t> TargetView::place_of(Py_ssize_t entry) const {
    Py_ssize_t rows = 0, lines = 0;
    size_t at = static_cast<size_t>(entry);
    while (true) {
        const size_t p = parent_slot(at);
        std::pair<int32_t, int32_t> before = tree_prefix(p, static_cast<size_t>(place_[at]));
        rows += before.first;
        lines += before.second;
        if (p == root()) break;
        // The parent's own row comes before its children's.
        rows += 1;
        lines += lines_of_[p];
        at = p;
    }
    return {rows, lines};
}

// Descends from the root: child_holding picks the child covering `row` and reduces it to an offset
// within that child; offset 0 is the child's own row, else one is taken off for that row and the
// search goes into its children. Needs row below the view's row count.
Py_ssize_t TargetView::entry_at(Py_ssize_t row) const {
    size_t at = root();
    while (true) {
        const size_t child = child_holding(at, row, false);
        if (row == 0) return static_cast<Py_ssize_t>(child);
        row -= 1;
        at = child;
    }
}

// Same descent by lines; a replaced root's own row spans two lines, so offsets 0 and 1 both return
// it.
Py_ssize_t TargetView::entry_at_line(Py_ssize_t line) const {
    size_t at = root();
    while (true) {
        const size_t child = child_holding(at, line, true);
        if (line < lines_of_[child]) return static_cast<Py_ssize_t>(child);
        line -= lines_of_[child];
        at = child;
    }
}

// Recounts from the live folds and gates with the new out marks, so folds and expansions are kept;
// an empty marks vector turns the filter off.
void TargetView::set_filter(std::vector<char> marks) {
    const size_t n = table_->size();
    // The view as it stands, the new marks on it.
    Counts now;
    now.entries.assign(n + 1, EntryState{});
    now.slots.assign(n, SlotSums{});
    for (size_t i = 0; i < n; ++i) {
        const EntryState &was = entries_.get(i);
        EntryState &e = now.entries[i];
        e.folded = was.folded;
        e.gate_closed = was.gate_closed;
        e.out = !marks.empty() && marks[i] == FilterMark::filtered_out ? 1 : 0;
    }
    recount(now);
    filter_ = std::move(marks);
    // Folding or opening everything counts its base again when it comes.
    bases_stale_ = true;
    filtered_ = std::move(now);
    // filtered_ keeps the counted state, and the live view is reset from it.
    take_base(filtered_);
}

// Stores one entry's new mark; only a change of whether the entry is filtered out touches the
// counts, so a change between two marks that both keep it only stores the mark. Needs an active
// filter, since filter_ is indexed directly.
void TargetView::set_filter_mark(Py_ssize_t entry, char mark) {
    const size_t i = static_cast<size_t>(entry);
    char &held = filter_[i];
    if (held == mark) return;
    held = mark;
    const char out = mark == FilterMark::filtered_out ? 1 : 0;
    if (entries_.get(i).out == out) return;
    std::pair<int32_t, int32_t> before = total(i);
    entries_.set(i).out = out;
    propagate(i, before);
    bases_stale_ = true;
}

// Turns logging of folds and expansions on and returns the log length to hand to take_back later.
size_t TargetView::mark() {
    marking_ = true;
    return log_.size();
}

// Undoes the logged changes after `mark`, newest first, with logging suspended so the replays add
// no entries, then restores whether logging was on.
void TargetView::take_back(size_t mark) {
    const bool marking = marking_;
    marking_ = false;
    while (log_.size() > mark) {
        Change change = log_.back();
        log_.pop_back();
        if (change.fold)
            set_folded(change.at, change.was);
        else
            set_expanded(change.at, change.was);
    }
    marking_ = marking;
}

// --- The cursor -------------------------------------------------------------

Py_ssize_t cursor_entry(RunState &state) {
    // The clamped selection is written back into state before its entry is looked up.
    const Py_ssize_t n = state.view.rows();
    if (n == 0) return -1;
    if (state.target_selected_index > n - 1) state.target_selected_index = n - 1;
    return state.view.entry_at(state.target_selected_index);
}

void place_cursor(RunState &state, Py_ssize_t entry) {
    const TargetView &view = state.view;
    // Tries the entry, then each ancestor in turn, and puts the cursor on the first one shown.
    for (Py_ssize_t at = entry; at >= 0; at = view.parent(at)) {
        if (view.shown(at)) {
            state.target_selected_index = view.row_of(at);
            return;
        }
    }
    // When none is shown, the current index goes through move_cursor with a zero step against the
    // row count.
    state.target_selected_index = move_cursor(state.target_selected_index, 0, view.rows());
}

void go_to_entry(RunState &state, Py_ssize_t entry) {
    // Reveal comes first, so that place_cursor can find the entry's own row shown.
    state.view.reveal(entry);
    place_cursor(state, entry);
}

// --- What a frame shows -------------------------------------------------------

namespace {

// Answers a frame's questions from the view, the table and the modes, holding references into
// `state`, which must outlive it.
class FrameRows : public TargetsFrameSource {
  public:
    explicit FrameRows(RunState &state)
        : view_(state.view),
          table_(*state.table),
          modes_(*state.modes),
          pattern_(state.search.marked()),
          overrides_(state) {
        // The search index is fetched only for a non-empty pattern; otherwise index_ stays null
        // and rows get no match marks.
        if (!pattern_.empty()) index_ = &state.search_index();
    }

    Py_ssize_t unset_count() override { return modes_.unset_count(); }
    // Counts the type rules as the lengths of the two name lists together.
    Py_ssize_t type_rule_count() override {
        return PyList_GET_SIZE(modes_.lists().names_ramulate.ptr()) +
               PyList_GET_SIZE(modes_.lists().names_track.ptr());
    }
    py::object budget_text() override { return modes_.budget_line(); }
    Py_ssize_t row_count() override { return view_.rows(); }
    Py_ssize_t line_count() override { return view_.lines(); }
    // Maps a visible row to its entry, then to the line where that entry's row starts.
    Py_ssize_t first_line(Py_ssize_t row) override { return view_.line_of(view_.entry_at(row)); }
    Py_ssize_t row_lines(Py_ssize_t row) override {
        return table_.row(static_cast<size_t>(view_.entry_at(row))).is_replaced_root ? 2 : 1;
    }
    // A line becomes the row holding it and the offset within that row, 0 or 1 for a replaced
    // root.
    std::pair<Py_ssize_t, Py_ssize_t> at_line(Py_ssize_t line) override {
        const Py_ssize_t entry = view_.entry_at_line(line);
        return {view_.row_of(entry), line - view_.line_of(entry)};
    }

    // Builds one drawn row: a replaced root gets its expansion and held count, any other entry its
    // marker and, outside replaced regions, its mode and where an inherited mode comes from.
    TargetRow row(Py_ssize_t visible_row) override {
        const size_t entry = static_cast<size_t>(view_.entry_at(visible_row));
        const EntryTable::Row &r = table_.row(entry);
        TargetRow row;
        row.id = r.id;
        row.type_name = table_.type_name(entry);
        row.depth = r.depth.object();
        row.is_replaced_root = r.is_replaced_root;
        if (r.is_replaced_root) {
            row.is_open = view_.expanded(static_cast<Py_ssize_t>(entry));
            row.held = python::steal(PyLong_FromSsize_t(table_.held_by_root(entry)));
        } else {
            const ModeRow &mode = modes_.row(entry);
            row.in_replaced = r.in_replaced;
            row.owns_params = r.owns_params;
            row.marker = markers_.marker(r.in_replaced, r.owns_params, mode.mode, mode.source);
            if (!r.in_replaced) {
                row.direct = r.direct.object();
                row.mode = py::reinterpret_borrow<py::object>(mode_text(mode.mode));
                row.inherited = mode.source == ModeSource::inherited;
                if (row.inherited) {
                    row.origin_id = table_.row(static_cast<size_t>(mode.origin)).id;
                    row.overridden_mode = py::reinterpret_borrow<py::object>(mode_text(mode.overridden_mode));
                }
            }
        }
        const Py_ssize_t at = static_cast<Py_ssize_t>(entry);
        // Only foldable rows carry a fold mark, and only folded ones report what they hide.
        if (view_.foldable(at)) row.marks.fold = view_.folded(at) ? Fold::folded : Fold::open;
        if (row.marks.fold == Fold::folded) {
            // Descendants are the entries from at + 1 up to r.end exclusive: entry 5 with end 9
            // hides 3.
            row.marks.hidden.modules = r.end - at - 1;
            row.marks.hidden.need_mode = modes_.needing_between(entry + 1, static_cast<size_t>(r.end));
            row.total = r.tree.object();
        }
        if (index_ != nullptr) row.marks.match = index_->match(entry, pattern_);
        row.marks.overrides = overrides_.of(entry);
        // The filter mark is read only while a filter is active, since filter_mark indexes the
        // marks directly.
        row.marks.context = view_.filtered() && view_.filter_mark(at) == FilterMark::context;
        return row;
    }

  private:
    const TargetView &view_;
    const EntryTable &table_;
    TableModes &modes_;
    SearchPattern pattern_;
    const SearchIndex *index_ = nullptr;
    // A frame's blocks keep a pattern for each mode while colours are off.
    MarkerCache markers_{Blocks::patterned};
    AppliedOverrides overrides_;
};

}  // namespace

// Each call builds a new source, so the marked pattern is read once per frame, when the source is
// made.
std::unique_ptr<TargetsFrameSource> frame_source(RunState &state) {
    return std::make_unique<FrameRows>(state);
}

}  // namespace rai::cfg
