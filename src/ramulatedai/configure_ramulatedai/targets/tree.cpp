#include "tree.h"

#include "entries.h"
#include "summaries.h"

namespace rai::cfg {

namespace {

bool positive(py::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

ModuleTree::ModuleTree(py::handle entries) {
    py::str id_key("id"), in_key("in_replaced"), is_root_key("is_replaced_root"), root_key("replaced_root");
    py::str direct_key("direct_param_count");
    py::dict latest;  // id -> position of the last entry so far with that id
    for (py::handle entry : entries) {
        Py_ssize_t position = size();
        Node node;
        py::object id = item(entry, id_key);
        node.in_replaced = host::truth(item(entry, in_key));
        node.is_replaced_root = host::truth(item(entry, is_root_key));
        node.replaced_root = item(entry, root_key);
        node.owns_params = positive(item(entry, direct_key));
        py::object parent_id = get_parent_module_id(id);
        if (!host::is_none(parent_id)) {
            PyObject *at = PyDict_GetItemWithError(latest.ptr(), parent_id.ptr());
            if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (at != nullptr) {
                node.parent = PyLong_AsSsize_t(at);
                nodes_[static_cast<size_t>(node.parent)].has_children = true;
            }
        }
        if (PyDict_SetItem(latest.ptr(), id.ptr(), py::int_(position).ptr()) != 0)
            throw py::error_already_set();
        nodes_.push_back(std::move(node));
    }
}

std::vector<BelowCount> ModuleTree::below_counts(const std::vector<PyObject *> &effs) const {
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
            (needs_a_mode(node.owns_params, node.is_replaced_root, node.in_replaced, effs[i]) ? 1 : 0);
    }
    return below;
}

std::vector<PyObject *> effs_by_position(py::handle entries, py::handle resolved,
                                         std::vector<py::object> &held) {
    py::str id_key("id"), eff_key("eff");
    held.clear();
    for (py::handle entry : entries) held.push_back(item(item(resolved, item(entry, id_key)), eff_key));
    std::vector<PyObject *> effs;
    effs.reserve(held.size());
    for (const py::object &eff : held) effs.push_back(eff.ptr());
    return effs;
}

py::object count_modules_below(py::object entries, py::object resolved) {
    // Walked twice: once for the tree, once for the modes.
    entries = host::steal(PySequence_List(entries.ptr()));
    ModuleTree tree(entries);
    std::vector<py::object> held;
    std::vector<BelowCount> below = tree.below_counts(effs_by_position(entries, resolved, held));
    py::list out;
    for (const BelowCount &count : below) out.append(py::make_tuple(count.modules, count.need_mode));
    return std::move(out);
}

}  // namespace rai::cfg
