// The entries of a configuration run in the one form the run works on, read
// in one walk of the model, and the modes, unset modules and budget that the
// selection lists give them, kept from pass to pass.
//
// The call holds the caller's thread, so neither the model's modules nor
// their own parameters change while the run lasts: the entries' fields and
// each module's own parameters are read once. The selection lists can change
// with every key: each pass reads them once (as normalisation leaves them),
// and only what a change of them reaches is resolved again.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "../../_py/py.h"
#include "entries.h"
#include "modes.h"
#include "rules.h"
#include "walk.h"

namespace rai::cfg {

namespace py = pybind11;

// Looks values up among the run's ids as a list's `in` test compares them:
// texts by their characters (the usual case), anything else by its own
// equality with every id.
class IdLookup {
  public:
    // The first entry with an id equal to `id`, or -1.
    Py_ssize_t first(py::handle id) const;
    // Notes `position` under its id (positions in increasing order); returns
    // the one noted before it under the same id, or -1.
    Py_ssize_t note(py::handle id, Py_ssize_t position);
    // The last position noted under an id equal to `id`, or -1.
    Py_ssize_t latest(py::handle id) const;

  private:
    struct Slot {
        PyObject *id = nullptr;  // borrowed from the table's rows
        Py_hash_t hash = 0;
        int32_t first = -1, latest = -1;
    };
    size_t probe(PyObject *id, Py_hash_t hash) const;
    void grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

class EntryTable {
  public:
    using Row = EntryRow;
    using Parameter = EntryParameter;

    // The entries of `model`'s walk, as get_module_entries gives them.
    explicit EntryTable(py::handle model);

    size_t size() const { return rows_.size(); }
    const Row &row(size_t i) const { return rows_[i]; }
    // Entry i's own parameters.
    const Parameter *params_begin(size_t i) const { return params_.data() + rows_[i].params_begin; }
    const Parameter *params_end(size_t i) const {
        return params_.data() + (i + 1 < rows_.size() ? rows_[i + 1].params_begin : params_.size());
    }
    size_t distinct_parameters() const { return distinct_parameters_; }
    // Elements of the distinct parameter objects of every entry: the
    // budget's model total.
    const py::object &total_parameters() const { return total_parameters_; }

    // The first entry with the id of entry i.
    Py_ssize_t first_with_id(size_t i) const {
        return unique_ids_ ? static_cast<Py_ssize_t>(i) : ids_.first(rows_[i].id);
    }
    // Every id is its walk parent's and one part more (no id repeats), and
    // each entry's own part is known: name(row.name).
    bool ids_follow_the_tree() const { return unique_ids_; }
    const py::object &part(uint32_t number) const { return parts_[number]; }
    size_t part_count() const { return parts_.size(); }

    // The name as the walk reported it, and its type name.
    py::object name(size_t i) const;
    const py::object &type_name(size_t i) const { return type_names_[static_cast<size_t>(rows_[i].type)]; }
    size_t type_count() const { return type_names_.size(); }
    // The entries of type number t, in order.
    const int32_t *of_type_begin(size_t t) const { return &by_type_[by_type_begin_[t]]; }
    const int32_t *of_type_end(size_t t) const { return &by_type_[by_type_begin_[t + 1]]; }
    // The entries whose record resolution takes from entry i's.
    const int32_t *heirs_begin(size_t i) const { return &heirs_[heirs_begin_[i]]; }
    const int32_t *heirs_end(size_t i) const { return &heirs_[heirs_begin_[i + 1]]; }
    // Entries whose replaced_root is entry i's id (the modules a replaced
    // root holds).
    Py_ssize_t held_by_root(size_t i) const;
    // The replaced_root field: the root's id, or None.
    py::object replaced_root_id(size_t i) const;
    // Entries per type name outside every replaced root (the live counts of
    // the type rules).
    const py::dict &live_counts() const { return live_counts_; }

    // Calls `mark(position)` for every entry whose id equals `value` as a
    // list's `in` test compares them, and `mark(type number)` for the type
    // name that equals it.
    template <class Mark>
    void for_id(py::handle value, Mark &&mark) const {
        if (PyUnicode_CheckExact(value.ptr())) {
            for (Py_ssize_t i = first_with(value); i >= 0; i = rows_[static_cast<size_t>(i)].next_same_id)
                mark(static_cast<size_t>(i));
            return;
        }
        for (size_t i = 0; i < rows_.size(); ++i)
            if (same_value(value, rows_[i].id)) mark(i);
    }
    template <class Mark>
    void for_type(py::handle value, Mark &&mark) const {
        if (PyUnicode_CheckExact(value.ptr())) {
            PyObject *number = PyDict_GetItemWithError(type_index_.ptr(), value.ptr());
            if (number == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (number != nullptr) mark(PyLong_AsSize_t(number));
            return;
        }
        for (size_t t = 0; t < type_names_.size(); ++t)
            if (same_value(value, type_names_[t])) mark(t);
    }

    // The ModuleEntry dict of entry i, as get_module_entries gives it.
    py::dict entry_dict(size_t i) const;

    // `value == key` as a list's `in` test asks it of its element.
    static bool same_value(py::handle value, py::handle key);

  private:
    friend class TableBuilder;
    // The first entry whose id is the text `id`, or -1.
    Py_ssize_t first_with(py::handle id) const;
    // Where ids follow the tree: the entry that the parts of `id` lead to.
    Py_ssize_t follow_parts(PyObject *id) const;
    // The entry named `part` among the children [begin, end) of `parent`
    // (-1 for the top), or `end`.
    size_t child_with_part(int32_t parent, size_t begin, size_t end, uint32_t part) const;

    std::vector<Row> rows_;
    std::vector<Parameter> params_;
    size_t distinct_parameters_ = 0;
    py::object total_parameters_;
    // Names that are not the id without its leading dot, by entry.
    std::unordered_map<uint32_t, py::object> odd_names_;
    bool unique_ids_ = false;
    std::vector<py::object> parts_;
    py::dict part_index_;  // part -> number
    std::vector<py::object> type_names_;
    py::dict type_index_;  // type name -> number
    std::vector<uint32_t> by_type_begin_;
    std::vector<int32_t> by_type_;
    std::vector<uint32_t> heirs_begin_;
    std::vector<int32_t> heirs_;
    std::vector<int32_t> held_;  // per entry, the entries its id holds as a replaced root
    // The children of a parent with many of them, by their parts' numbers:
    // made on the first look-up that passes through it.
    mutable std::unordered_map<int32_t, std::vector<std::pair<uint32_t, int32_t>>> children_by_part_;
    IdLookup ids_;
    py::dict live_counts_;
};

// The ModuleEntry dicts of a table, in order.
py::list entry_dicts(const EntryTable &table);

// The modes of a run's entries and what follows from them, for the
// selection lists as the last pass read them.
class TableModes {
  public:
    explicit TableModes(const EntryTable &table);

    // The lists as normalisation handed them to the setters this pass: the
    // modes are worked out again for what a change of them reaches.
    void update(Selection lists);
    const Selection &lists() const { return lists_; }

    const ModeRow &row(size_t i) const { return rows_[i]; }
    // The ModeRecord of entry i, as resolve_entry_modes makes it.
    py::object record(size_t i) const;

    // Whether entry i needs a mode: it lies in no replaced root, is no
    // replaced root, owns parameters and has no mode.
    bool needs_mode(size_t i) const { return needs_[i] != 0; }
    // How many entries need a mode, in all and among [begin, end).
    Py_ssize_t unset_count() const { return unset_; }
    Py_ssize_t needing_between(size_t begin, size_t end) const;
    // The first entry at or after `from` that needs a mode, or -1; the last
    // one before `before`, or -1.
    Py_ssize_t next_needing(size_t from) const;
    Py_ssize_t previous_needing(size_t before) const;

    // How far rules reach: the modules whose mode a rule decides, on its own
    // entry or passed down to those below it that inherit it. Entry i's id
    // rule reaches these (none when its mode comes from elsewhere), and a
    // rule on type number t these, of whichever mode.
    Py_ssize_t reached_by_id(size_t i) const { return rows_[i].source == ModeSource::id ? decided_[i] : 0; }
    Py_ssize_t reached_by_type(size_t t) const { return type_decided_[t]; }

    // While changes are noted: the entries whose row changed since the last
    // call are added to `changed`, or, after a change that resolved every
    // entry again, false says that any may have.
    void note_changes(bool on);
    bool take_changes(std::vector<int32_t> &changed);

    // build_budget_line of the run's entries and these modes.
    py::object budget_line();
    // type_rule_entries of the run's entries and these lists.
    py::object type_rules() const;

  private:
    void resolve_all();
    void resolve_from(std::vector<int32_t> &dirty);
    ModeRow resolved_row(size_t i) const;
    void take_row(size_t i, const ModeRow &row);
    // Entry i's row leaves (-1) or joins (+1) the counts of what rules reach.
    void decide(size_t i, int delta);
    // Adds `delta` to the counts (slot 0: the ramulate list, 1: the track
    // list) of what each value names, noting those entries in `dirty`.
    void tally(const py::list &values, bool by_id, int slot, int delta, std::vector<int32_t> *dirty);
    // The counts moved from `before` to `after`; false when the lists hold
    // values other than texts, which only a whole resolution reads right.
    bool retally(const py::list &before, const py::list &after, bool by_id, int slot,
                 std::vector<int32_t> &dirty);
    Py_ssize_t needs_prefix(size_t end) const;  // entries of [0, end) that need a mode
    Py_ssize_t needs_find(Py_ssize_t k) const;  // the k-th (0-based) entry that needs a mode

    const EntryTable &table_;
    Selection lists_;
    bool resolved_ = false;
    std::vector<ModeRow> rows_;
    // How many values of the ramulate (even) and track (odd) lists name each
    // entry's id and each type name.
    std::vector<int32_t> id_counts_, type_counts_;
    std::vector<char> needs_;
    // Per entry, the modules whose mode comes from its own rule; per type,
    // the sum of those of the entries whose own rule is that type's.
    std::vector<int32_t> decided_, type_decided_;
    bool noting_ = false, all_changed_ = false;
    std::vector<int32_t> changed_;
    std::vector<int32_t> needs_tree_;  // a Fenwick tree of needs_
    Py_ssize_t unset_ = 0;
    // The ramulated entries that own each parameter object, and the sum of
    // the elements of those owned by any; kept natively while every count is
    // native, else summed anew when asked.
    std::vector<uint32_t> owners_;
    long long added_ = 0;
    bool added_native_ = true;
    bool added_stale_ = true;
    py::object budget_line_;
    // Scratch for a resolution: the entries queued.
    std::vector<char> queued_;
};

}  // namespace rai::cfg
