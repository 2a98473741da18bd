// The changes of a configuration run, each of which `u` takes back and
// Ctrl-R puts back, as far back as the run began: rules (one key's change is
// one step), per-module overrides and run settings.
//
// A step holds what its change changed, not a copy of the state: the
// selection lists that changed, before and after; or one setting's value
// (of a scope's overrides, or run-wide), before and after. Taking it back
// writes the old lists or value through the same setters and maps the
// change went through, and writes nothing to a file: a save writes what the
// screen then shows.
#pragma once

#include <optional>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

struct RunState;

// A value a step gives back: an override that is not set has none.
using HeldValue = std::optional<py::object>;

class EditHistory {
  public:
    // One of the four selection lists (by its place in normalisation's
    // order) before and after a change.
    struct ListChange {
        int list;
        py::list before, after;
    };
    struct Step {
        enum class Kind : unsigned char { rules, override_value, setting };
        Kind kind;
        // What the change did, as the status line names it.
        py::str what;
        std::vector<ListChange> lists;  // rules
        py::object scope_key;           // override_value
        py::object name;                // override_value, setting
        HeldValue before, after;        // override_value, setting
    };

    // A change was made: it is the step `u` takes back next, and what was
    // taken back before it can no longer be put back.
    void record(Step step);
    // The step `u` takes back next, and the one Ctrl-R puts back next; null
    // when there is none.
    const Step *to_undo() const { return done_.empty() ? nullptr : &done_.back(); }
    const Step *to_redo() const { return undone_.empty() ? nullptr : &undone_.back(); }
    // That step was taken back (put back): it moves to the other side.
    void undone();
    void redone();

    // The value a run-wide editor started from, or the value of the scope's
    // setting an override editor started from, while the editor is open.
    struct OpenEdit {
        Step::Kind kind;
        py::object scope_key, name;
        HeldValue before;
    };
    std::optional<OpenEdit> open_edit;

  private:
    std::vector<Step> done_, undone_;
};

// Copies of the four selection lists (in normalisation's order) as the
// configuration object gives them now: copies, so that a list changed in
// place is told from the old one.
struct SelectionCopy {
    SelectionCopy();
    bool same_as(const SelectionCopy &other) const;
    py::list lists[4];
};

// The selection lists as they stand before a key edits them. `record`
// compares them with the lists after the edit and records the ones that
// changed as one step named `what`; nothing when none did.
class RulesBefore {
  public:
    bool record(EditHistory &history, const py::str &what) const;

  private:
    SelectionCopy before_;
};

// The override value under `scope_key` and `name` in this run's map, or none.
HeldValue scoped_override(const py::dict &overrides, py::handle scope_key, py::handle name);
// An override was set or put back: records the step from `before` to what
// the map holds now, when they differ.
void record_override(RunState &state, const py::object &scope_key, const py::object &name,
                     const HeldValue &before);
// A run-wide setting was written: records the step from `before` to what
// the configuration object gives now, when they differ. A `before` that
// could not be read cannot be written back, so it makes no step.
void record_setting(RunState &state, const py::object &name, const py::object &before);

// An inline editor opens on a run-wide setting (`scope_key` none) or on a
// scope's override: what it changes is recorded when it closes.
void watch_editor(RunState &state, const py::object &scope_key, const py::object &name,
                  const py::object &run_wide_value);
void editor_closed(RunState &state);

// `u` and Ctrl-R: true when `key` is one of them, which then took back or
// put back the last step and said so on the status line.
bool handle_history_key(RunState &state, const py::str &key);

}  // namespace rai::cfg
