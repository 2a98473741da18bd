// One walk of a model's module tree: every module that
// named_modules(remove_duplicate=False) reports but the root, in its order,
// with its own parameters as named_parameters(recurse=False) yields them.
//
// Where a module is an nn.Module as the tensor library defines it (neither
// its class nor the object replaces the walk's methods, its children and
// parameters live in the plain dicts the library keeps), the walk reads
// those dicts itself: the same modules, names and parameters, without a
// generator per module and level. Anything else is asked through its own
// methods, as the walk is prescribed.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "entries.h"

namespace rai::cfg {

namespace py = pybind11;

struct WalkedParameter {
    py::object object;
    Count numel;
};

struct WalkedModule {
    py::object id, module, type_name;
    // The name as the walk reported it, kept only where it is not the id
    // without its leading dot.
    py::object name;
    Count depth, direct;
    size_t params_begin = 0, params_end = 0;
    // The entry of the module the walk was inside when it reported this one
    // (known where the walk read the dicts itself), or -1.
    int32_t walk_parent = -1;
};

struct ModuleWalk {
    std::vector<WalkedModule> modules;
    std::vector<WalkedParameter> parameters;
    // Every id is its walk parent's id and one more part without a dot, so
    // no id repeats and the parent id of each is its walk parent's.
    bool ids_follow_the_tree = false;
    // The walk read the dicts itself, so each module's walk parent is known.
    bool walked_itself = false;
};

// Note the tensor library's own walk methods, as the module finds them when
// it loads: a method replaced later (by a host, or a test) is then called.
void note_module_methods(py::handle torch);

ModuleWalk walk_modules(py::handle model);

// get_parent_module_id for an id, without splitting and joining when the id
// is a text that begins with ".".
py::object parent_of(const py::object &module_id);

// The place in `root_ids` of the first root id that is a whole-part prefix
// of `id`, or -1. `root_index` maps each root id to its first place.
Py_ssize_t enclosing_root_index(py::handle id, const py::dict &root_index, const py::list &root_ids);

}  // namespace rai::cfg
