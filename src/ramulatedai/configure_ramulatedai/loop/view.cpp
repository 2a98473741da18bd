#include "view.h"

#include <algorithm>

#include "../targets/summaries.h"
#include "../terminal/targets_screen.h"
#include "filter.h"
#include "run_state.h"

namespace rai::cfg {

namespace {

bool flag_is_set(const py::dict &flags, py::handle key) {
    PyObject *flag = PyDict_GetItemWithError(flags.ptr(), key.ptr());
    if (flag == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return flag != nullptr && host::truth(flag);
}

}  // namespace

void TargetView::attach(const py::list &entries) {
    tree_ = std::make_unique<ModuleTree>(entries);
    // Read with the tree, before the first frame, so that no key waits for
    // it.
    search_index_ = std::make_unique<SearchIndex>(entries);
    folded_.assign(static_cast<size_t>(tree_->size()), 0);
}

std::vector<Py_ssize_t> TargetView::visible(const py::dict &expanded_replaced, Py_ssize_t last) const {
    const Py_ssize_t n = last >= 0 ? std::min(last + 1, tree_->size()) : tree_->size();
    std::vector<Py_ssize_t> rows;
    std::vector<char> hidden(static_cast<size_t>(n), 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const ModuleTree::Node &node = tree_->node(i);
        bool hide = false;
        if (node.parent >= 0) {
            size_t parent = static_cast<size_t>(node.parent);
            hide = hidden[parent] || folded_[parent];
        }
        if (!hide && node.in_replaced) hide = !flag_is_set(expanded_replaced, node.replaced_root);
        hidden[static_cast<size_t>(i)] = hide;
        // What a filter leaves out hides nothing below it: it keeps no entry there.
        if (!hide && (filter_.empty() || filter_[static_cast<size_t>(i)] != 0)) rows.push_back(i);
    }
    return rows;
}

bool TargetView::foldable(Py_ssize_t entry) const {
    const ModuleTree::Node &node = tree_->node(entry);
    return node.has_children && !node.is_replaced_root;
}

void TargetView::set_folded(Py_ssize_t entry, bool folded) {
    if (foldable(entry)) folded_[static_cast<size_t>(entry)] = folded;
}

void TargetView::fold_all(py::dict &expanded_replaced) {
    for (Py_ssize_t i = 0; i < tree_->size(); ++i) set_folded(i, true);
    // Values are replaced in place; no key is added or removed.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(expanded_replaced.ptr(), &at, &key, &value)) {
        if (PyDict_SetItem(expanded_replaced.ptr(), key, Py_False) != 0) throw py::error_already_set();
    }
}

void TargetView::open_all() { std::fill(folded_.begin(), folded_.end(), 0); }

void TargetView::reveal(Py_ssize_t entry, py::dict &expanded_replaced) {
    const ModuleTree::Node &node = tree_->node(entry);
    for (Py_ssize_t above = node.parent; above >= 0; above = tree_->node(above).parent)
        folded_[static_cast<size_t>(above)] = 0;
    if (node.in_replaced && !flag_is_set(expanded_replaced, node.replaced_root))
        expanded_replaced[node.replaced_root] = py::bool_(true);
}

py::list visible_targets(const RunState &state, std::vector<Py_ssize_t> *rows) {
    std::vector<Py_ssize_t> shown = state.view.visible(state.expanded_replaced);
    py::list vis;
    for (Py_ssize_t i : shown) {
        if (PyList_Append(vis.ptr(), PyList_GET_ITEM(state.entries.ptr(), i)) != 0)
            throw py::error_already_set();
    }
    if (rows != nullptr) *rows = std::move(shown);
    return vis;
}

Py_ssize_t cursor_entry(RunState &state, const std::vector<Py_ssize_t> &rows) {
    if (rows.empty()) return -1;
    Py_ssize_t last = static_cast<Py_ssize_t>(rows.size()) - 1;
    if (state.target_selected_index > last) state.target_selected_index = last;
    return rows[static_cast<size_t>(state.target_selected_index)];
}

void place_cursor(RunState &state, Py_ssize_t entry) {
    const TargetView &view = state.view;
    std::vector<Py_ssize_t> rows = view.visible(state.expanded_replaced, entry);
    for (Py_ssize_t at = entry; at >= 0; at = view.tree().node(at).parent) {
        // Visible rows keep the entries' order.
        auto found = std::lower_bound(rows.begin(), rows.end(), at);
        if (found != rows.end() && *found == at) {
            state.target_selected_index = found - rows.begin();
            return;
        }
    }
    state.target_selected_index =
        move_cursor(state.target_selected_index, 0,
                    static_cast<Py_ssize_t>(view.visible(state.expanded_replaced).size()));
}

void go_to_entry(RunState &state, Py_ssize_t entry) {
    state.view.reveal(entry, state.expanded_replaced);
    place_cursor(state, entry);
}

std::vector<char> pass_no_mode(const RunState &state) {
    if (!state.entry_table) return no_mode_by_position(state.entries, state.resolved);
    std::vector<char> no_mode;
    no_mode.reserve(state.modes.rows.size());
    for (const ModeRow &row : state.modes.rows) no_mode.push_back(row.eff == Mode::none ? 1 : 0);
    return no_mode;
}

bool needs_mode(const RunState &state, Py_ssize_t entry, const std::vector<char> &no_mode) {
    const ModuleTree::Node &node = state.view.tree().node(entry);
    return needs_a_mode([&] { return node.in_replaced; }, [&] { return node.is_replaced_root; },
                        [&] { return node.owns_params; },
                        [&] { return no_mode[static_cast<size_t>(entry)] != 0; });
}

namespace {

class FrameMarks : public RowMarkSource {
  public:
    FrameMarks(const RunState &state, const std::vector<Py_ssize_t> &rows)
        : state_(state), view_(state.view), rows_(rows), pattern_(state.search.marked()), overrides_(state) {
        if (!pattern_.empty()) index_ = &view_.search_index();
    }

    RowMarks marks(Py_ssize_t visible_row) override {
        const Py_ssize_t entry = rows_[static_cast<size_t>(visible_row)];
        RowMarks marks;
        if (view_.foldable(entry)) marks.fold = view_.folded(entry) ? Fold::folded : Fold::open;
        if (marks.fold == Fold::folded) {
            // Counted for the whole tree once, when the first folded row is
            // drawn.
            if (below_.empty()) below_ = view_.tree().below_counts(pass_no_mode(state_));
            marks.hidden = below_[static_cast<size_t>(entry)];
        }
        if (index_ != nullptr) marks.match = index_->match(static_cast<size_t>(entry), pattern_);
        marks.overrides = overrides_.of(static_cast<size_t>(entry));
        marks.context = view_.filtered() && view_.filter_mark(entry) == FilterMark::context;
        return marks;
    }

  private:
    const RunState &state_;
    const TargetView &view_;
    const std::vector<Py_ssize_t> &rows_;
    SearchPattern pattern_;
    const SearchIndex *index_ = nullptr;
    std::vector<BelowCount> below_;
    AppliedOverrides overrides_;
};

}  // namespace

std::unique_ptr<RowMarkSource> frame_marks(const RunState &state, const std::vector<Py_ssize_t> &rows) {
    return std::make_unique<FrameMarks>(state, rows);
}

}  // namespace rai::cfg
