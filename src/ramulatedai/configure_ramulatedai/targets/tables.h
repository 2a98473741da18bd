// What a configuration run reads once and what each of its frames reads once.
//
// The call holds the caller's thread, so neither the model's modules nor
// their own parameters change while the run lasts: the entries' fields and
// each module's own parameters are read when the run builds its entries.
// The selection lists can change with every key: each frame reads them once
// (as normalisation leaves them) and resolves every entry's mode from them,
// by position, with the rules that the namespace's functions use.
#pragma once

#include <functional>
#include <vector>

#include "../../_py/py.h"
#include "entries.h"
#include "modes.h"
#include "rules.h"

namespace rai::cfg {

namespace py = pybind11;

// The fields of a run's entries, taken once. Only a list of the dicts that
// build_module_entries makes, with text ids and type names, is taken
// (`usable()`); the loop uses the general functions for anything else.
class EntryTable {
  public:
    struct Row {
        py::object entry, id, type_name, module, replaced_root;
        bool in_replaced = false, is_replaced_root = false, owns_params = false;
        // The entry whose record a resolution finds under this entry's parent
        // id, or -1 for none.
        Py_ssize_t parent = -1;
        // The entry's type name, numbered.
        size_t type = 0;
        // Another entry with the same id, later in the list, or -1.
        Py_ssize_t next_same_id = -1;
        // The module's own parameters: items [params_begin, params_end) of
        // the run's OwnParameters.
        size_t params_begin = 0, params_end = 0;
    };
    // A parameter object as the budget tells them apart: its number among
    // the distinct objects of the run.
    struct Parameter {
        size_t object;
        py::object numel;
        // numel as a native integer, where it is an exact integer that fits.
        bool native = false;
        long long count = 0;
    };

    EntryTable(py::handle entries, OwnParameters own);
    bool usable() const { return usable_; }
    const std::vector<Row> &rows() const { return rows_; }
    // The own parameters of the entries, in the order of OwnParameters.
    const std::vector<Parameter> &parameters() const { return parameters_; }
    size_t distinct_parameters() const { return distinct_parameters_; }
    // Entries per replaced root id: the modules below it.
    const py::dict &counts_below() const { return counts_below_; }
    size_t type_count() const { return type_count_; }
    // Entries per type name outside every replaced root (the live counts of
    // the type rules).
    const py::dict &live_counts() const { return live_counts_; }
    // Calls `mark(position)` for every row whose id equals `value` as a
    // list's `in` test compares them, and `mark(type number)` for the type
    // name that equals it.
    void for_id(py::handle value, const std::function<void(size_t)> &mark) const;
    void for_type(py::handle value, const std::function<void(size_t)> &mark) const;

  private:
    std::vector<Row> rows_;
    OwnParameters own_;  // holds the parameter objects for the run
    std::vector<Parameter> parameters_;
    size_t distinct_parameters_ = 0;
    py::dict counts_below_;
    py::dict live_counts_;
    py::dict id_index_;    // id -> first row with that id
    py::dict type_index_;  // type name -> type number
    size_t type_count_ = 0;
    bool usable_ = false;
};

// The modes of one frame, by position in the run's entry table, and the
// selection lists they were resolved from.
struct FrameModes {
    Selection lists;
    std::vector<ModeRow> rows;
};

// The frame's modes: from the lists as normalisation wrote them (the getters
// are not asked again), with look-ups in the run's id and type indices.
FrameModes resolve_frame(const EntryTable &table, Selection lists);

// The ModeRecord of the entry at `position`, as resolve_entry_modes makes it.
py::object frame_record(const EntryTable &table, const FrameModes &modes, size_t position);

// The summaries of the frame, as type_rule_entries, unset_module_entries and
// build_budget_line give them for the run's entries and this frame's modes.
py::object table_type_rules(const EntryTable &table, const FrameModes &modes);
Py_ssize_t unset_module_count(const EntryTable &table, const FrameModes &modes);
py::list table_unset_entries(const EntryTable &table, const FrameModes &modes);
py::object table_budget_line(const EntryTable &table, const FrameModes &modes);

}  // namespace rai::cfg
