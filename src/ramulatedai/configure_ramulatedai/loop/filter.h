// The filter of the Targets screen: `f` cycles what it shows, every module;
// those that need a mode; the ramulated ones; the tracked ones; those with
// an override. The rows a filter keeps are shown with their ancestors, dimmed,
// as context, so the tree stays readable; folds, search, jumps and the Page
// keys work on the rows shown. The header says which filter is on; counts
// and the budget stay those of the whole model.
#pragma once

#include <cstdint>
#include <vector>

#include "../../_py/py.h"
#include "../terminal/targets_screen.h"

namespace rai::cfg {

namespace py = pybind11;

struct RunState;

enum class TargetFilter : unsigned char { every, need_mode, ramulated, tracked, overridden };

// What a filter makes of each entry, by position.
enum FilterMark : char { filtered_out = 0, kept = 1, context = 2 };

// Which of its scopes gives entry i the Overrides that apply to it: the one
// that Enter opens on its row (its id, or its type when its mode comes from
// the type rule), when that scope holds settings. The Overrides filter keeps
// these entries, and their rows carry the mark of it.
class AppliedOverrides {
  public:
    explicit AppliedOverrides(const RunState &state);
    OverrideScopeKind of(size_t entry) const;
    const py::set &keys() const { return keys_; }

  private:
    const RunState &state_;
    // The scope keys that hold settings: this run's and the saved ones, less
    // the settings put back to the run setting.
    py::set keys_;
};

// What the filter that is on keeps, held from pass to pass: each entry's
// own test, and how many entries below it (itself included) the filter
// keeps, so that only the entries whose mode or override changed are
// tested again.
struct FilterKeeps {
    TargetFilter filter = TargetFilter::every;
    std::vector<char> keeps;
    std::vector<int32_t> kept_below;
    // The scope keys with an override, as the last pass found them.
    py::set scoped;
};

// `f`: the next filter, its rows worked out, the cursor on the row of its
// entry or the next one shown.
void cycle_filter(RunState &state);
// The filter's rows for the modes and overrides as they stand: each pass
// does it while a filter is on, testing again what changed since.
void refilter(RunState &state);
// The header's line for the filter that is on (none for every module).
py::str filter_line(const RunState &state);

}  // namespace rai::cfg
