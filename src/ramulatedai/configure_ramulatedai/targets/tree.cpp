#include "tree.h"

#include "../terminal/pieces.h"
#include "entries.h"
#include "summaries.h"

namespace rai::cfg {

ModuleTree::ModuleTree(py::handle entries) {
    py::str id_key("id"), in_key("in_replaced"), is_root_key("is_replaced_root");
    py::str direct_key("direct_param_count");
    ParentFinder parents;
    for (py::handle entry : entries) {
        Py_ssize_t position = size();
        Node node;
        py::object id = item(entry, id_key);
        node.in_replaced = python::truth(item(entry, in_key));
        node.is_replaced_root = python::truth(item(entry, is_root_key));
        node.owns_params = pieces::positive(item(entry, direct_key));
        node.parent = parents.next(id, position);
        nodes_.push_back(std::move(node));
    }
}

std::vector<BelowCount> ModuleTree::below_counts(const std::vector<char> &no_mode) const {
    std::vector<BelowCount> below(nodes_.size());
    // A parent comes before its children, so one pass from the end adds each
    // entry's own count into its parent's once its own is complete.
    for (size_t i = nodes_.size(); i-- > 0;) {
        const Node &node = nodes_[i];
        if (node.parent < 0) continue;
        BelowCount &up = below[static_cast<size_t>(node.parent)];
        up.modules += below[i].modules + 1;
        up.need_mode +=
            below[i].need_mode +
            (needs_a_mode(node.in_replaced, node.is_replaced_root, node.owns_params, no_mode[i] != 0) ? 1
                                                                                                      : 0);
    }
    return below;
}

namespace {

// Whether each entry's record in `resolved` has no mode, by position, read
// once.
std::vector<char> no_mode_by_position(py::handle entries, py::handle resolved) {
    py::str id_key("id"), eff_key("eff");
    std::vector<char> no_mode;
    for (py::handle entry : entries)
        no_mode.push_back(python::is_none(item(item(resolved, item(entry, id_key)), eff_key)) ? 1 : 0);
    return no_mode;
}

}  // namespace

py::object count_modules_below(py::object entries, py::object resolved) {
    // Walked twice: once for the tree, once for the modes.
    entries = python::steal(PySequence_List(entries.ptr()));
    ModuleTree tree(entries);
    std::vector<BelowCount> below = tree.below_counts(no_mode_by_position(entries, resolved));
    py::list out;
    for (const BelowCount &count : below) out.append(py::make_tuple(count.modules, count.need_mode));
    return std::move(out);
}

}  // namespace rai::cfg
