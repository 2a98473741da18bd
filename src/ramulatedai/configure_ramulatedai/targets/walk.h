// One walk of a model's module tree: every module that
// named_modules(remove_duplicate=False) reports but the root, in its order,
// with its own parameters as named_parameters(recurse=False) yields them.
//
// Where a module is an nn.Module as the tensor library defines it (neither
// its class nor the object replaces the walk's methods, its children and
// parameters live in the plain dicts the library keeps), the walk reads
// those dicts itself: the same modules, names and parameters, without a
// generator per module and level. Anything else is asked through its own
// methods.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "../../_py/py.h"
#include "entries.h"

namespace rai::cfg {

namespace py = pybind11;

// An entry's row: what the walk reads of the module, then what the table
// works out from the walk.
struct EntryRow {
    py::object id;      // the ModuleId
    py::object module;  // the live module
    Count depth, direct, tree;
    // Its number among the walk's type names.
    int32_t type = 0;
    // Its own parameters: items [params_begin, next row's params_begin).
    uint32_t params_begin = 0;
    // Where the walk read the dicts itself: the module it was inside when it
    // reported this one (or -1), this module's own part of the id among
    // the walk's names, and the end of the entries it reported inside it.
    int32_t walk_parent = -1;
    uint32_t name = 0;
    int32_t end = 0;
    // The entry whose record resolution finds under this entry's parent id
    // (the last one before it with that id), or -1.
    int32_t parent = -1;
    // The row it is drawn under: the parent above when it stands right
    // above the entry's rows, else none (-1); the rows below an entry are
    // the ones after it up to `end`.
    int32_t fold_parent = -1;
    // The outermost replaced root it lies in: the first entry with the id
    // that `replaced_root` names, or -1.
    int32_t replaced_root = -1;
    // The next entry with the same id, or -1.
    int32_t next_same_id = -1;
    bool is_replaced_root = false, in_replaced = false, owns_params = false;
};

// One own parameter of an entry's module.
struct EntryParameter {
    py::object object;
    Count numel;
    // Its number among the walk's distinct parameter objects.
    uint32_t number = 0;
};

struct ModuleWalk {
    std::vector<EntryRow> rows;
    std::vector<EntryParameter> parameters;
    size_t distinct_parameters = 0;
    // Names that are not the id without its leading dot, by entry.
    std::vector<std::pair<uint32_t, py::object>> odd_names;
    // The type names, each once, and their numbers.
    std::vector<py::object> type_names;
    py::dict type_index;
    // Where the walk read the dicts itself: each module's own part of its
    // name, each distinct text once, and their numbers.
    std::vector<py::object> names;
    py::dict name_index;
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
