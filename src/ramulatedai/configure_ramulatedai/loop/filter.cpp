#include "filter.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "../settings/overrides.h"
#include "../terminal/style.h"
#include "run_state.h"

namespace rai::cfg {

AppliedOverrides::AppliedOverrides(const RunState &state) : state_(state) {
    for (const py::object &source :
         {py::object(state.existing_module_settings), py::object(state.module_settings_overrides)}) {
        for (py::handle key : source) {
            if (keys_.contains(key)) continue;
            py::object scope_key = py::reinterpret_borrow<py::object>(key);
            if (host::len(get_scope_values(scope_key, state.module_settings_overrides,
                                           state.existing_module_settings)) > 0)
                keys_.add(scope_key);
        }
    }
}

OverrideScopeKind AppliedOverrides::of(size_t entry) const {
    if (!state_.entry_table) return OverrideScopeKind::none;
    const EntryTable::Row &row = state_.entry_table->rows()[entry];
    const ModeRow &mode = state_.modes.rows[entry];
    if (row.is_replaced_root || row.in_replaced || mode.eff != Mode::ramulated)
        return OverrideScopeKind::none;
    if (mode.source == ModeSource::id && keys_.contains(row.id)) return OverrideScopeKind::id;
    if (mode.source == ModeSource::type && keys_.contains(row.type_name)) return OverrideScopeKind::type;
    return OverrideScopeKind::none;
}

namespace {

// Whether the filter keeps entry i: as its mode and overrides stand now.
class Keeps {
  public:
    explicit Keeps(const RunState &state) : state_(state) {
        if (state.filter == TargetFilter::need_mode) no_mode_ = pass_no_mode(state);
        if (state.filter == TargetFilter::overridden) overrides_.emplace(state);
    }
    bool operator()(size_t i) const {
        const ModeRow &mode = state_.modes.rows[i];
        switch (state_.filter) {
            case TargetFilter::need_mode:
                return needs_mode(state_, static_cast<Py_ssize_t>(i), no_mode_);
            case TargetFilter::ramulated:
                return mode.eff == Mode::ramulated;
            case TargetFilter::tracked:
                return mode.eff == Mode::tracked;
            case TargetFilter::overridden:
                return overrides_->of(i) != OverrideScopeKind::none;
            case TargetFilter::every:
                break;
        }
        return true;
    }

  private:
    const RunState &state_;
    std::vector<char> no_mode_;
    std::optional<AppliedOverrides> overrides_;
};

// What the header calls the modules each filter keeps.
std::string kept_words(TargetFilter filter, Py_ssize_t count) {
    const bool one = count == 1;
    switch (filter) {
        case TargetFilter::need_mode:
            return one ? " module that needs a mode" : " modules that need a mode";
        case TargetFilter::ramulated:
            return one ? " ramulated module" : " ramulated modules";
        case TargetFilter::tracked:
            return one ? " tracked module" : " tracked modules";
        case TargetFilter::overridden:
            return one ? " module with an override" : " modules with an override";
        case TargetFilter::every:
            break;
    }
    return one ? " module" : " modules";
}

}  // namespace

void refilter(RunState &state) {
    if (state.filter == TargetFilter::every || !state.entry_table) {
        state.view.set_filter({});
        state.filter_count = 0;
        return;
    }
    const Py_ssize_t n = state.view.tree().size();
    std::vector<char> marks(static_cast<size_t>(n), filtered_out);
    Keeps keeps(state);
    Py_ssize_t count = 0;
    // Parents come before their children: from the last entry up, each
    // mark shows its parent as context.
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        char &mark = marks[static_cast<size_t>(i)];
        if (keeps(static_cast<size_t>(i))) {
            mark = kept;
            ++count;
        }
        const Py_ssize_t parent = state.view.tree().node(i).parent;
        if (mark != filtered_out && parent >= 0 && marks[static_cast<size_t>(parent)] == filtered_out)
            marks[static_cast<size_t>(parent)] = context;
    }
    state.view.set_filter(std::move(marks));
    state.filter_count = count;
}

void cycle_filter(RunState &state) {
    std::vector<Py_ssize_t> rows = state.view.visible(state.expanded_replaced);
    const Py_ssize_t at = cursor_entry(state, rows);
    state.filter = static_cast<TargetFilter>((static_cast<int>(state.filter) + 1) % 5);
    refilter(state);
    // The cursor stays on its entry where the filter shows it, else goes to
    // the next module the filter keeps (the last, past the end): an ancestor
    // shown only for context is not what the user switched the filter for.
    rows = state.view.visible(state.expanded_replaced);
    auto next = std::lower_bound(rows.begin(), rows.end(), at);
    if (state.view.filtered() && (next == rows.end() || *next != at)) {
        auto is_kept = [&](Py_ssize_t entry) { return state.view.filter_mark(entry) == kept; };
        auto found = std::find_if(next, rows.end(), is_kept);
        if (found == rows.end()) {
            auto before = std::find_if(std::make_reverse_iterator(next), rows.rend(), is_kept);
            found = before == rows.rend() ? next : std::prev(before.base());
        }
        next = found;
    }
    state.target_selected_index = move_cursor(next - rows.begin(), 0, static_cast<Py_ssize_t>(rows.size()));
}

py::str filter_line(const RunState &state) {
    if (state.filter == TargetFilter::every) return py::str("");
    const Py_ssize_t count = state.filter_count;
    return py::str("  filter: " + (count == 0 ? std::string("no") : std::to_string(count)) +
                   kept_words(state.filter, count) + ", with their ancestors \u00b7 f next filter");
}

}  // namespace rai::cfg
