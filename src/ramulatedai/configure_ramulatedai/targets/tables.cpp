#include "tables.h"

#include "summaries.h"

namespace rai::cfg {

namespace {

// `value == key` the way a list's `in` test asks it of its element.
bool same_value(py::handle value, py::handle key) {
    int r = PyObject_RichCompareBool(value.ptr(), key.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

PyObject *field(PyObject *entry, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(entry, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace

EntryTable::EntryTable(py::handle entries, OwnParameters own) : own_(std::move(own)) {
    if (!PyList_CheckExact(entries.ptr())) return;
    static PyObject *const k_id = interned("id"), *const k_type_name = interned("type_name"),
                           *const k_module = interned("module"),
                           *const k_direct = interned("direct_param_count"),
                           *const k_is_root = interned("is_replaced_root"),
                           *const k_root = interned("replaced_root"), *const k_in = interned("in_replaced");
    const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    if (own_.begin.size() != static_cast<size_t>(n) + 1) return;
    rows_.reserve(static_cast<size_t>(n));
    ParentFinder parents;
    py::dict last_with_id;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *entry = PyList_GET_ITEM(entries.ptr(), i);
        if (!PyDict_CheckExact(entry)) return;
        PyObject *id = field(entry, k_id), *type_name = field(entry, k_type_name),
                 *module = field(entry, k_module), *direct = field(entry, k_direct),
                 *is_root = field(entry, k_is_root), *root = field(entry, k_root), *in = field(entry, k_in);
        if (!id || !type_name || !module || !direct || !is_root || !root || !in) return;
        if (!PyUnicode_CheckExact(id) || !PyUnicode_CheckExact(type_name) || !PyLong_CheckExact(direct) ||
            !PyBool_Check(is_root) || !PyBool_Check(in))
            return;
        Row row;
        row.entry = py::reinterpret_borrow<py::object>(entry);
        row.id = py::reinterpret_borrow<py::object>(id);
        row.type_name = py::reinterpret_borrow<py::object>(type_name);
        row.module = py::reinterpret_borrow<py::object>(module);
        row.replaced_root = py::reinterpret_borrow<py::object>(root);
        row.in_replaced = in == Py_True;
        row.is_replaced_root = is_root == Py_True;
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(direct, &overflow);
        row.owns_params = overflow > 0 || (overflow == 0 && count > 0);
        row.parent = parents.next(row.id, i);
        row.params_begin = own_.begin[static_cast<size_t>(i)];
        row.params_end = own_.begin[static_cast<size_t>(i) + 1];

        if (PyObject *earlier = field(last_with_id.ptr(), id))
            rows_[PyLong_AsSize_t(earlier)].next_same_id = i;
        else if (PyDict_SetItem(id_index_.ptr(), id, py::int_(i).ptr()) != 0)
            throw py::error_already_set();
        if (PyDict_SetItem(last_with_id.ptr(), id, py::int_(i).ptr()) != 0) throw py::error_already_set();

        if (PyObject *number = field(type_index_.ptr(), type_name)) {
            row.type = PyLong_AsSize_t(number);
        } else {
            row.type = type_count_++;
            if (PyDict_SetItem(type_index_.ptr(), type_name, py::int_(row.type).ptr()) != 0)
                throw py::error_already_set();
        }
        count_live_entry(live_counts_, row.in_replaced, [&] { return row.type_name; });
        if (row.in_replaced) {
            PyObject *have = field(counts_below_.ptr(), root);
            py::int_ next(have == nullptr ? 1 : PyLong_AsSsize_t(have) + 1);
            if (PyDict_SetItem(counts_below_.ptr(), root, next.ptr()) != 0) throw py::error_already_set();
        }
        rows_.push_back(std::move(row));
    }
    distinct_parameters_ = own_.distinct;
    parameters_.reserve(own_.items.size());
    for (const OwnParameters::Item &item : own_.items) {
        Parameter parameter{item.number, item.numel};
        if (PyLong_CheckExact(item.numel.ptr())) {
            int overflow = 0;
            parameter.count = PyLong_AsLongLongAndOverflow(item.numel.ptr(), &overflow);
            parameter.native = overflow == 0;
        }
        parameters_.push_back(std::move(parameter));
    }
    usable_ = true;
}

void EntryTable::for_id(py::handle value, const std::function<void(size_t)> &mark) const {
    if (PyUnicode_CheckExact(value.ptr())) {
        // Texts compare as their characters, as the index's keys do.
        PyObject *at = field(id_index_.ptr(), value.ptr());
        for (Py_ssize_t i = at ? PyLong_AsSsize_t(at) : -1; i >= 0;
             i = rows_[static_cast<size_t>(i)].next_same_id)
            mark(static_cast<size_t>(i));
        return;
    }
    // Anything else may define its own equality: asked of every id.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (same_value(value, rows_[i].id)) mark(i);
}

void EntryTable::for_type(py::handle value, const std::function<void(size_t)> &mark) const {
    if (PyUnicode_CheckExact(value.ptr())) {
        if (PyObject *number = field(type_index_.ptr(), value.ptr())) mark(PyLong_AsSize_t(number));
        return;
    }
    PyObject *key, *number;
    Py_ssize_t at = 0;
    while (PyDict_Next(type_index_.ptr(), &at, &key, &number))
        if (same_value(value, key)) mark(PyLong_AsSize_t(number));
}

FrameModes resolve_frame(const EntryTable &table, Selection lists) {
    const auto &rows = table.rows();
    // Bit 1: in the ramulate list, bit 2: in the track list.
    std::vector<unsigned char> by_id(rows.size(), 0), by_type(table.type_count(), 0);
    auto mark_all = [](const py::list &values, unsigned char bit, std::vector<unsigned char> &flags,
                       auto &&for_each) {
        for (py::handle value : values) for_each(value, [&](size_t at) { flags[at] |= bit; });
    };
    auto ids = [&](py::handle v, const std::function<void(size_t)> &m) { table.for_id(v, m); };
    auto types = [&](py::handle v, const std::function<void(size_t)> &m) { table.for_type(v, m); };
    mark_all(lists.ids_ramulate, 1, by_id, ids);
    mark_all(lists.ids_track, 2, by_id, ids);
    mark_all(lists.names_ramulate, 1, by_type, types);
    mark_all(lists.names_track, 2, by_type, types);

    auto mode = [](unsigned char flags) {
        return pick_mode([=] { return (flags & 1) != 0; }, [=] { return (flags & 2) != 0; });
    };
    FrameModes modes;
    modes.lists = std::move(lists);
    modes.rows.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const EntryTable::Row &row = rows[i];
        const ModeRow *parent = row.parent >= 0 ? &modes.rows[static_cast<size_t>(row.parent)] : nullptr;
        modes.rows[i] =
            resolve_mode(static_cast<Py_ssize_t>(i), parent, mode(by_id[i]), mode(by_type[row.type]));
    }
    return modes;
}

py::object frame_record(const EntryTable &table, const FrameModes &modes, size_t position) {
    const ModeRow &row = modes.rows[position];
    return mode_record(row, table.rows()[static_cast<size_t>(row.origin)].id);
}

py::object table_type_rules(const EntryTable &table, const FrameModes &modes) {
    py::list rules;
    append_type_rules(rules, modes.lists.names_ramulate, "ramulated", table.live_counts());
    append_type_rules(rules, modes.lists.names_track, "tracked", table.live_counts());
    return std::move(rules);
}

namespace {

bool row_needs_a_mode(const EntryTable::Row &row, const ModeRow &mode) {
    return needs_a_mode([&] { return row.in_replaced; }, [&] { return row.is_replaced_root; },
                        [&] { return row.owns_params; }, [&] { return mode.eff == Mode::none; });
}

}  // namespace

Py_ssize_t unset_module_count(const EntryTable &table, const FrameModes &modes) {
    Py_ssize_t count = 0;
    const auto &rows = table.rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (row_needs_a_mode(rows[i], modes.rows[i])) ++count;
    return count;
}

py::list table_unset_entries(const EntryTable &table, const FrameModes &modes) {
    py::list unset;
    const auto &rows = table.rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (row_needs_a_mode(rows[i], modes.rows[i]) && PyList_Append(unset.ptr(), rows[i].entry.ptr()) != 0)
            throw py::error_already_set();
    return unset;
}

namespace {

// Parameters by their number among the run's distinct parameter objects.
class NumberSet {
  public:
    explicit NumberSet(size_t count) : in_(count, false) {}
    bool insert(size_t number) {
        if (in_[number]) return false;
        in_[number] = true;
        return true;
    }

  private:
    std::vector<bool> in_;
};

}  // namespace

// A parameter's element count, natively where it fits.
void add_count(ElementSum &sum, const EntryTable::Parameter &parameter) {
    if (parameter.native)
        sum.add(parameter.count);
    else
        sum.add(parameter.numel);
}

py::object table_budget_line(const EntryTable &table, const FrameModes &modes) {
    const auto &rows = table.rows();
    const auto &parameters = table.parameters();
    auto own = [&](size_t i, auto &&visit) {
        for (size_t k = rows[i].params_begin; k < rows[i].params_end; ++k)
            visit(parameters[k].object, [&]() -> const EntryTable::Parameter & { return parameters[k]; });
    };
    const size_t distinct = table.distinct_parameters();
    return budget_line(rows.size(), NumberSet(distinct), NumberSet(distinct), own,
                       [&](size_t i) { return modes.rows[i].eff == Mode::ramulated; });
}

}  // namespace rai::cfg
