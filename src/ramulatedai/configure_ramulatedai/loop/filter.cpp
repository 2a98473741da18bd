#include "filter.h"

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
            if (python::len(get_scope_values(scope_key, state.module_settings_overrides,
                                             state.existing_module_settings)) > 0)
                keys_.add(scope_key);
        }
    }
}

OverrideScopeKind AppliedOverrides::of(size_t entry) const {
    if (PySet_GET_SIZE(keys_.ptr()) == 0) return OverrideScopeKind::none;
    const EntryTable::Row &row = state_.table->row(entry);
    const ModeRow &mode = state_.modes->row(entry);
    switch (override_scope_rule(row.is_replaced_root || row.in_replaced, mode.mode, mode.source)) {
        case ScopeRule::by_id:
            return keys_.contains(row.id) ? OverrideScopeKind::id : OverrideScopeKind::none;
        case ScopeRule::by_type:
            return keys_.contains(state_.table->type_name(entry)) ? OverrideScopeKind::type
                                                                  : OverrideScopeKind::none;
        default:
            return OverrideScopeKind::none;
    }
}

namespace {

// Whether the filter keeps entry i: as its mode and overrides stand now.
class Keeps {
  public:
    Keeps(const RunState &state, const AppliedOverrides *applied) : state_(state), applied_(applied) {}
    bool operator()(size_t i) const {
        const ModeRow &mode = state_.modes->row(i);
        switch (state_.filter) {
            case TargetFilter::need_mode:
                return state_.modes->needs_mode(i);
            case TargetFilter::ramulated:
                return mode.mode == Mode::ramulated;
            case TargetFilter::tracked:
                return mode.mode == Mode::tracked;
            case TargetFilter::overridden:
                return applied_->of(i) != OverrideScopeKind::none;
            case TargetFilter::every:
                break;
        }
        return true;
    }

  private:
    const RunState &state_;
    const AppliedOverrides *applied_;
};

char mark_of(const FilterKeeps &held, size_t i) {
    if (held.keeps[i]) return kept;
    return held.kept_below[i] > 0 ? context : filtered_out;
}

// Every entry tested, for a filter just switched on or after a change that
// any entry's mode may follow.
void filter_whole(RunState &state, const AppliedOverrides *applied) {
    FilterKeeps &held = state.filter_keeps;
    const size_t n = state.table->size();
    state.modes->note_changes(true);
    held.filter = state.filter;
    held.scoped = applied != nullptr ? applied->keys() : py::set();
    held.keeps.assign(n, 0);
    held.kept_below.assign(n, 0);
    Keeps keeps(state, applied);
    std::vector<char> marks(n, filtered_out);
    Py_ssize_t count = 0;
    // Parents come before their children: from the last entry up, each
    // entry's count is whole when it is added to its parent's.
    for (size_t i = n; i-- > 0;) {
        if ((i & 1023) == 1023) python::check_signals();
        if (keeps(i)) {
            held.keeps[i] = 1;
            ++held.kept_below[i];
            ++count;
        }
        marks[i] = mark_of(held, i);
        const Py_ssize_t parent = state.view.parent(static_cast<Py_ssize_t>(i));
        if (parent >= 0) held.kept_below[static_cast<size_t>(parent)] += held.kept_below[i];
    }
    state.view.set_filter(std::move(marks));
    state.filter_count = count;
}

// Entry i tested again: a change of what it keeps moves the counts of its
// ancestors, and the marks of those whose count leaves or reaches none.
void retest(RunState &state, size_t i, bool keeps) {
    FilterKeeps &held = state.filter_keeps;
    if ((held.keeps[i] != 0) == keeps) return;
    held.keeps[i] = keeps ? 1 : 0;
    const int32_t delta = keeps ? 1 : -1;
    state.filter_count += delta;
    for (Py_ssize_t at = static_cast<Py_ssize_t>(i); at >= 0; at = state.view.parent(at)) {
        held.kept_below[static_cast<size_t>(at)] += delta;
        state.view.set_filter_mark(at, mark_of(held, static_cast<size_t>(at)));
    }
}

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
    FilterKeeps &held = state.filter_keeps;
    if (state.filter == TargetFilter::every) {
        if (held.filter != TargetFilter::every) {
            held = FilterKeeps();
            state.modes->note_changes(false);
        }
        if (state.view.filtered()) state.view.set_filter({});
        state.filter_count = 0;
        return;
    }
    std::optional<AppliedOverrides> applied;
    if (state.filter == TargetFilter::overridden) applied.emplace(state);
    const AppliedOverrides *overrides = applied ? &*applied : nullptr;
    std::vector<int32_t> changed;
    if (held.filter != state.filter || !state.modes->take_changes(changed)) {
        filter_whole(state, overrides);
        return;
    }
    if (state.filter == TargetFilter::overridden) {
        // The entries of the scope keys that gained their first override or
        // lost their last one.
        const EntryTable &table = *state.table;
        auto entries_of = [&](py::handle key) {
            table.for_id(key, [&](size_t i) { changed.push_back(static_cast<int32_t>(i)); });
            table.for_type(key, [&](size_t t) {
                changed.insert(changed.end(), table.of_type_begin(t), table.of_type_end(t));
            });
        };
        const py::set &scoped = applied->keys();
        for (py::handle key : scoped)
            if (!held.scoped.contains(key)) entries_of(key);
        for (py::handle key : held.scoped)
            if (!scoped.contains(key)) entries_of(key);
        held.scoped = scoped;
    }
    Keeps keeps(state, overrides);
    for (int32_t i : changed) retest(state, static_cast<size_t>(i), keeps(static_cast<size_t>(i)));
}

void cycle_filter(RunState &state) {
    const Py_ssize_t at = cursor_entry(state);
    state.filter = static_cast<TargetFilter>((static_cast<int>(state.filter) + 1) % 5);
    refilter(state);
    // The cursor stays on its entry where the filter shows it, else goes to
    // the next module the filter keeps (the last, past the end): an ancestor
    // shown only for context is not what the user switched the filter for.
    const TargetView &view = state.view;
    const Py_ssize_t rows = view.rows();
    if (at < 0 || view.shown(at)) {
        state.target_selected_index = at < 0 ? 0 : view.row_of(at);
        return;
    }
    // Rows keep the entries' order: the first row after the entry is found
    // by halves.
    Py_ssize_t low = 0, high = rows;
    while (low < high) {
        const Py_ssize_t mid = low + (high - low) / 2;
        if (view.entry_at(mid) < at)
            low = mid + 1;
        else
            high = mid;
    }
    auto is_kept = [&](Py_ssize_t row) {
        return view.filtered() && view.filter_mark(view.entry_at(row)) == kept;
    };
    Py_ssize_t found = -1;
    for (Py_ssize_t row = low; row < rows && found < 0; ++row)
        if (is_kept(row)) found = row;
    for (Py_ssize_t row = low - 1; row >= 0 && found < 0; --row)
        if (is_kept(row)) found = row;
    state.target_selected_index = move_cursor(found >= 0 ? found : low, 0, rows);
}

py::str filter_line(const RunState &state) {
    if (state.filter == TargetFilter::every) return py::str("");
    const Py_ssize_t count = state.filter_count;
    return py::str("  filter: " + (count == 0 ? std::string("no") : std::to_string(count)) +
                   kept_words(state.filter, count) + ", with their ancestors \u00b7 f next filter");
}

}  // namespace rai::cfg
