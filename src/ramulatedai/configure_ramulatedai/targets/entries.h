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

// Finds, for each entry of a list in order, the entry whose record stands
// under its parent id: the last one before it with that id.
class ParentFinder {
  public:
    // The parent's position, or -1; then notes `id` at `position`.
    Py_ssize_t next(const py::object &id, Py_ssize_t position);

  private:
    py::dict latest_;  // id -> position of the last entry so far with that id
};

using python::item;
using python::unpack_pair;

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

// Open addressing on objects' addresses, kept at most half full: cheaper
// than a node-based table for the tens of thousands of parameters of a large
// model. A `Slot` is free while its `object` is null.
template <class Slot>
class IdentitySlots {
  public:
    // The slot that holds `object`, or the free slot where it goes, room
    // made for one more object first. A free slot returned must be filled
    // and `taken` called before the next find.
    Slot &find(PyObject *object) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        return slots_[probe(object)];
    }
    void taken() { ++used_; }
    // The objects held.
    size_t size() const { return used_; }

  private:
    size_t probe(PyObject *object) const {
        size_t mask = slots_.size() - 1;
        size_t i = slot_of(object) & mask;
        while (slots_[i].object != nullptr && slots_[i].object != object) i = (i + 1) & mask;
        return i;
    }
    // Objects made one after another lie near each other, and so do their
    // slots: a walk in the order they were made reads the table in order.
    // The high bits folded in keep objects of distant arenas apart.
    static size_t slot_of(PyObject *object) {
        const uintptr_t x = reinterpret_cast<uintptr_t>(object) >> 4;
        return static_cast<size_t>(x ^ (x >> 17) * 0x9E3779B1u);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        for (const Slot &slot : old)
            if (slot.object != nullptr) slots_[probe(slot.object)] = slot;
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// A set of object identities.
class IdentitySet {
  public:
    // True when `object` was not in the set yet (it is in it now).
    bool insert(PyObject *object) {
        Slot &slot = slots_.find(object);
        if (slot.object != nullptr) return false;
        slot.object = object;
        slots_.taken();
        return true;
    }

  private:
    struct Slot {
        PyObject *object = nullptr;
    };
    IdentitySlots<Slot> slots_;
};

// Numbers for object identities, 0, 1, 2, ... in order of first sight.
class IdentityNumbers {
  public:
    // The number of `object`, a new one when it was not seen yet.
    size_t number(PyObject *object) {
        Slot &slot = slots_.find(object);
        if (slot.object == nullptr) {
            slot = {object, slots_.size()};
            slots_.taken();
        }
        return slot.number;
    }
    size_t count() const { return slots_.size(); }

  private:
    struct Slot {
        PyObject *object = nullptr;
        size_t number = 0;
    };
    IdentitySlots<Slot> slots_;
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
            if (overflow == 0 && !__builtin_add_overflow(native_, v, &sum)) {
                native_ = sum;
                return;
            }
        }
        if (!slow_) slow_ = py::reinterpret_steal<py::object>(PyLong_FromLongLong(native_));
        PyObject *sum = PyNumber_Add(slow_.ptr(), value.ptr());
        if (sum == nullptr) throw py::error_already_set();
        slow_ = py::reinterpret_steal<py::object>(sum);
    }
    void add(long long value) {
        long long sum;
        if (!slow_ && !__builtin_add_overflow(native_, value, &sum)) {
            native_ = sum;
            return;
        }
        add(py::reinterpret_steal<py::object>(PyLong_FromLongLong(value)));
    }
    py::object value() const {
        if (slow_) return slow_;
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(native_));
    }

  private:
    long long native_ = 0;
    py::object slow_;
};

// A whole number read from the model: native while it is an exact integer
// that fits, else the host's own object (a count from a numel() of another
// kind, a depth from a name of another kind).
class Count {
  public:
    Count() = default;
    explicit Count(long long value) : native_(value) {}
    static Count of(py::handle value);
    bool native() const { return !object_; }
    long long value() const { return native_; }
    // The host's object: the one read, or a new int.
    py::object object() const;
    // `count > 0` as the host compares.
    bool positive() const;
    // `total = total + count`.
    void add_to(ElementSum &total) const;

  private:
    long long native_ = 0;
    py::object object_;
};

}  // namespace rai::cfg
