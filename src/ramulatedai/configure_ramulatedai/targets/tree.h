// The tree that a run's entries form, read once: each entry's parent, whether
// it has children, and the fields that decide whether it is shown and
// whether it needs a mode.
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
        bool has_children = false;
        bool is_replaced_root = false;
        bool in_replaced = false;
        bool owns_params = false;
        py::object replaced_root;  // the outermost replaced root above it, or None
    };

    explicit ModuleTree(py::handle entries);
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(nodes_.size()); }
    const Node &node(Py_ssize_t entry) const { return nodes_[static_cast<size_t>(entry)]; }

    // Per entry, what lies below it, for the modes of a pass given by
    // position (`effs[i]` the `eff` of entry i, borrowed).
    std::vector<BelowCount> below_counts(const std::vector<PyObject *> &effs) const;

  private:
    std::vector<Node> nodes_;
};

// The `eff` of every entry's record in `resolved`, by position, read once;
// `held` keeps the objects alive while the result is used.
std::vector<PyObject *> effs_by_position(py::handle entries, py::handle resolved,
                                         std::vector<py::object> &held);

// The namespace's function: for each entry, in order, the pair (modules
// below it, how many of them need a mode).
py::object count_modules_below(py::object entries, py::object resolved);

}  // namespace rai::cfg
