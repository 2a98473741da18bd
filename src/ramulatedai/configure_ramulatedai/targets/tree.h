// The tree that a list of entries forms, read once: each entry's parent and
// the fields that decide whether it needs a mode.
#pragma once

#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// What lies below one entry: how many entries, and how many of those need a
// mode.
struct BelowCount {
    Py_ssize_t modules = 0;
    Py_ssize_t need_mode = 0;
};

class ModuleTree {
  public:
    struct Node {
        // The last entry before this one whose id is its parent id, or -1:
        // the parent that mode resolution finds for it.
        Py_ssize_t parent = -1;
        bool is_replaced_root = false;
        bool in_replaced = false;
        bool owns_params = false;
    };

    explicit ModuleTree(py::handle entries);
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(nodes_.size()); }
    const Node &node(Py_ssize_t entry) const { return nodes_[static_cast<size_t>(entry)]; }

    // Per entry, what lies below it, for the modes of a pass given by
    // position (`no_mode[i]` set when entry i has no mode).
    std::vector<BelowCount> below_counts(const std::vector<char> &no_mode) const;

  private:
    std::vector<Node> nodes_;
};

// The namespace's function: for each entry, in order, the pair (modules
// below it, how many of them need a mode).
py::object count_modules_below(py::object entries, py::object resolved);

}  // namespace rai::cfg
