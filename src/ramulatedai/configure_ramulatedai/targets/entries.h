// Module entries: the flat, walk-ordered list of a model's modules (the root
// left out) that the whole configuration works on.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object get_module_entries(py::object model);
py::object get_parent_module_id(py::object module_id);

using host::item;
using host::unpack_pair;

// Sum of numel() over the parameters that module.named_parameters(recurse=...)
// yields, starting from 0.
py::object parameter_element_count(py::handle module, bool recurse);

// An interned text, as a new reference. Meant for function-level statics that
// are never released (module-level objects must outlive the statics).
PyObject *interned(const char *text);

// module.named_parameters(recurse=...) called with that one keyword argument,
// as an iterator.
py::object named_parameters_iter(py::handle module, bool recurse);

// parameter.numel()
py::object numel_of(py::handle parameter);

// Calls `visit(parameter)` for each (name, parameter) pair that
// module.named_parameters(recurse=...) yields, each item unpacked as a pair.
template <class Visit>
void for_each_parameter(py::handle module, bool recurse, Visit &&visit) {
    py::object iterator = named_parameters_iter(module, recurse);
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
            visit(py::handle(PyTuple_GET_ITEM(raw, 1)));
        } else {
            py::object parameter = unpack_pair(item).second;
            visit(py::handle(parameter));
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A set of object identities (open addressing on the address): cheaper than
// a node-based set for the tens of thousands of parameters of a large model.
class IdentitySet {
  public:
    // True when `object` was not in the set yet (it is in it now).
    bool insert(PyObject *object) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        size_t i = slot_of(object) & mask;
        while (slots_[i] != nullptr) {
            if (slots_[i] == object) return false;
            i = (i + 1) & mask;
        }
        slots_[i] = object;
        ++size_;
        return true;
    }

  private:
    static size_t slot_of(PyObject *object) {
        unsigned long long x = reinterpret_cast<uintptr_t>(object) >> 4;
        x *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(x >> 20);
    }
    void grow() {
        std::vector<PyObject *> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
        size_ = 0;
        for (PyObject *object : old)
            if (object != nullptr) insert(object);
    }
    std::vector<PyObject *> slots_;
    size_t size_ = 0;
};

// The fields of a run's entries that every frame reads, taken once: entries
// do not change once get_module_entries has built them, so the frame loop
// reads this table instead of each entry's dict on every pass. Only a list of
// the dicts that get_module_entries makes is taken (`usable()`); the loop
// uses the general functions for anything else.
class EntryTable {
  public:
    struct Row {
        py::object entry, id, type_name, module, replaced_root;
        bool in_replaced = false, is_replaced_root = false, owns_params = false;
        // The entry whose record a resolution finds under this entry's parent
        // id: the last one before it with that id, or -1 for none.
        Py_ssize_t parent = -1;
    };

    explicit EntryTable(py::handle entries);
    bool usable() const { return usable_; }
    const std::vector<Row> &rows() const { return rows_; }
    // Entries per type name outside every replaced root (the live counts of
    // the type rules).
    const py::dict &live_counts() const { return live_counts_; }

  private:
    std::vector<Row> rows_;
    py::dict live_counts_;
    bool usable_ = false;
};

// A running sum that starts at 0 and grows by `total = total + value`.
// Exact integers are added natively while the sum fits; any other value,
// or a sum that outgrows 64 bits, continues with the host's own `+`.
class ElementSum {
  public:
    void add(py::handle value) {
        if (!slow_ && PyLong_CheckExact(value.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            long long sum;
            if (overflow == 0 && !__builtin_add_overflow(fast_, v, &sum)) {
                fast_ = sum;
                return;
            }
        }
        if (!slow_) slow_ = py::reinterpret_steal<py::object>(PyLong_FromLongLong(fast_));
        PyObject *sum = PyNumber_Add(slow_.ptr(), value.ptr());
        if (sum == nullptr) throw py::error_already_set();
        slow_ = py::reinterpret_steal<py::object>(sum);
    }
    py::object value() const {
        if (slow_) return slow_;
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(fast_));
    }

  private:
    long long fast_ = 0;
    py::object slow_;
};

}  // namespace rai::cfg
