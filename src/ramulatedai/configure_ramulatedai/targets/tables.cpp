#include "tables.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <queue>
#include <unordered_map>

#include "summaries.h"
#include "walk.h"

namespace rai::cfg {

// --- IdLookup --------------------------------------------------------------

namespace {

Py_hash_t hash_of(PyObject *value) {
    Py_hash_t h = PyObject_Hash(value);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

}  // namespace

size_t IdLookup::probe(PyObject *id, Py_hash_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots_[i].id != nullptr && !(slots_[i].hash == hash && EntryTable::same_value(slots_[i].id, id)))
        i = (i + 1) & mask;
    return i;
}

void IdLookup::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot &slot : old)
        if (slot.id != nullptr) {
            size_t mask = slots_.size() - 1, i = static_cast<size_t>(slot.hash) & mask;
            while (slots_[i].id != nullptr) i = (i + 1) & mask;
            slots_[i] = slot;
        }
}

Py_ssize_t IdLookup::note(py::handle id, Py_ssize_t position) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Py_hash_t hash = hash_of(id.ptr());
    Slot &slot = slots_[probe(id.ptr(), hash)];
    Py_ssize_t before = -1;
    if (slot.id == nullptr) {
        slot = {id.ptr(), hash, static_cast<int32_t>(position), static_cast<int32_t>(position)};
        ++used_;
    } else {
        before = slot.latest;
        slot.latest = static_cast<int32_t>(position);
    }
    return before;
}

Py_ssize_t IdLookup::first(py::handle id) const {
    if (slots_.empty()) return -1;
    const Slot &slot = slots_[probe(id.ptr(), hash_of(id.ptr()))];
    return slot.id == nullptr ? -1 : slot.first;
}

Py_ssize_t IdLookup::latest(py::handle id) const {
    if (slots_.empty()) return -1;
    const Slot &slot = slots_[probe(id.ptr(), hash_of(id.ptr()))];
    return slot.id == nullptr ? -1 : slot.latest;
}

// --- EntryTable ------------------------------------------------------------

bool EntryTable::same_value(py::handle value, py::handle key) {
    // As a list's `in` test asks it of its element.
    int r = PyObject_RichCompareBool(value.ptr(), key.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object EntryTable::name(size_t i) const {
    auto odd = odd_names_.find(static_cast<uint32_t>(i));
    if (odd != odd_names_.end()) return odd->second;
    const py::object &id = rows_[i].id;
    return python::substring(id, 1, PyUnicode_GET_LENGTH(id.ptr()));
}

Py_ssize_t EntryTable::held_by_root(size_t i) const {
    Py_ssize_t first = first_with_id(i);
    return first < 0 ? 0 : held_[static_cast<size_t>(first)];
}

Py_ssize_t EntryTable::first_with(py::handle id) const {
    return unique_ids_ ? follow_parts(id.ptr()) : ids_.first(id);
}

Py_ssize_t EntryTable::follow_parts(PyObject *id) const {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(id);
    if (n < 2 || PyUnicode_READ_CHAR(id, 0) != '.') return -1;
    // The entries one level down are those from `begin` to `end`, each
    // after the rows below the one before it.
    size_t begin = 0, end = rows_.size();
    Py_ssize_t at = 1;
    while (true) {
        Py_ssize_t dot = PyUnicode_FindChar(id, '.', at, n, 1);
        if (dot == -2) throw py::error_already_set();
        const Py_ssize_t stop = dot < 0 ? n : dot;
        if (stop == at) return -1;
        py::str text = python::substring(id, at, stop);
        PyObject *number = PyDict_GetItemWithError(part_index_.ptr(), text.ptr());
        if (number == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        const uint32_t part = static_cast<uint32_t>(PyLong_AsUnsignedLong(number));
        const size_t found = child_with_part(static_cast<int32_t>(begin) - 1, begin, end, part);
        if (found == end) return -1;
        if (dot < 0) return static_cast<Py_ssize_t>(found);
        begin = found + 1;
        end = static_cast<size_t>(rows_[found].end);
        at = dot + 1;
    }
}

size_t EntryTable::child_with_part(int32_t parent, size_t begin, size_t end, uint32_t part) const {
    // A few children are looked through; a parent of many is indexed once,
    // so that a rule on each of thousands of siblings finds each at once.
    constexpr size_t kLookedThrough = 16;
    auto indexed = children_by_part_.find(parent);
    if (indexed == children_by_part_.end()) {
        size_t looked = 0;
        for (size_t c = begin; c < end && looked < kLookedThrough;
             c = static_cast<size_t>(rows_[c].end), ++looked)
            if (rows_[c].name == part) return c;
        if (looked < kLookedThrough) return end;
        std::vector<std::pair<uint32_t, int32_t>> by_part;
        for (size_t c = begin; c < end; c = static_cast<size_t>(rows_[c].end))
            by_part.emplace_back(rows_[c].name, static_cast<int32_t>(c));
        std::sort(by_part.begin(), by_part.end());
        indexed = children_by_part_.emplace(parent, std::move(by_part)).first;
    }
    const auto &by_part = indexed->second;
    auto at = std::lower_bound(by_part.begin(), by_part.end(), std::make_pair(part, INT32_MIN));
    return at != by_part.end() && at->first == part ? static_cast<size_t>(at->second) : end;
}

py::object EntryTable::replaced_root_id(size_t i) const {
    const int32_t root = rows_[i].replaced_root;
    if (root < 0) return py::none();
    return rows_[static_cast<size_t>(root)].id;
}

py::dict EntryTable::entry_dict(size_t i) const {
    static PyObject *const keys[] = {interned("id"),
                                     interned("name"),
                                     interned("type_name"),
                                     interned("module"),
                                     interned("depth"),
                                     interned("direct_param_count"),
                                     interned("tree_param_count"),
                                     interned("is_replaced_root"),
                                     interned("replaced_root"),
                                     interned("in_replaced")};
    const Row &row = rows_[i];
    py::object values[] = {row.id,
                           name(i),
                           type_name(i),
                           row.module,
                           row.depth.object(),
                           row.direct.object(),
                           row.tree.object(),
                           py::bool_(row.is_replaced_root),
                           replaced_root_id(i),
                           py::bool_(row.in_replaced)};
    py::dict entry;
    for (size_t k = 0; k < 10; ++k)
        if (PyDict_SetItem(entry.ptr(), keys[k], values[k].ptr()) != 0) throw py::error_already_set();
    return entry;
}

py::list entry_dicts(const EntryTable &table) {
    py::list out(static_cast<Py_ssize_t>(table.size()));
    for (size_t i = 0; i < table.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), table.entry_dict(i).release().ptr());
    return out;
}

namespace {

// The elements of the distinct parameter objects owned by the entries that
// `taken(i)` admits, each object once, in entry order: as the namespace's
// budget sums them.
template <class Taken>
py::object distinct_elements(const EntryTable &table, Taken &&taken) {
    std::vector<char> seen(table.distinct_parameters(), 0);
    ElementSum sum;
    for (size_t i = 0; i < table.size(); ++i) {
        if (!taken(i)) continue;
        for (const EntryTable::Parameter *p = table.params_begin(i); p != table.params_end(i); ++p) {
            if (seen[p->number]) continue;
            seen[p->number] = 1;
            p->numel.add_to(sum);
        }
    }
    return sum.value();
}

}  // namespace

// The builder fills the table from one walk of the model (walk.h): the
// entries in walk order with their own parameters, then what follows from
// them.
class TableBuilder {
  public:
    explicit TableBuilder(EntryTable &table) : t_(table) {}

    void build(py::handle model) {
        ModuleWalk walk = walk_modules(model);
        take_walk(walk);
        link_parents();
        count_trees();
        // The replaced classes, read once the walk is done.
        py::tuple replaced(python::nvc().attr("get_modules_to_replace")());
        mark_replaced(replaced);
        index_types();
        link_heirs();
        count_totals();
    }

  private:
    void take_walk(ModuleWalk &walk) {
        t_.rows_ = std::move(walk.rows);
        t_.params_ = std::move(walk.parameters);
        t_.distinct_parameters_ = walk.distinct_parameters;
        for (auto &[i, name] : walk.odd_names) t_.odd_names_.emplace(i, std::move(name));
        t_.type_names_ = std::move(walk.type_names);
        t_.type_index_ = std::move(walk.type_index);
        t_.unique_ids_ = walk.ids_follow_the_tree;
        walked_itself_ = walk.walked_itself;
        if (t_.unique_ids_) {
            t_.parts_ = std::move(walk.names);
            t_.part_index_ = std::move(walk.name_index);
        }
        for (EntryTable::Row &row : t_.rows_) row.owns_params = row.direct.positive();
    }

    // The parent that resolution finds (the last entry before with the
    // parent id), the chains of equal ids, and the rows each row is drawn
    // under.
    void link_parents() {
        const size_t n = t_.rows_.size();
        if (t_.unique_ids_) {
            // Ids made of the walk's own names, none holding a dot: each id
            // is its parent's id and one part, and no id repeats; the walk
            // gave each module's rows right after it.
            for (EntryTable::Row &row : t_.rows_) row.parent = row.fold_parent = row.walk_parent;
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            EntryTable::Row &row = t_.rows_[i];
            Py_ssize_t before = t_.ids_.note(row.id, static_cast<Py_ssize_t>(i));
            if (before >= 0) t_.rows_[static_cast<size_t>(before)].next_same_id = static_cast<int32_t>(i);
            py::object parent_id = parent_of(row.id);
            row.parent = python::is_none(parent_id) ? -1 : static_cast<int32_t>(latest_before(parent_id, i));
        }
        // A row is drawn under its parent when the parent's rows are the ones
        // just above it, which the walk's order gives every real model.
        std::vector<int32_t> stack;
        std::vector<char> open(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const int32_t p = t_.rows_[i].parent;
            const bool under = p >= 0 && open[static_cast<size_t>(p)];
            while (!stack.empty() && (!under || stack.back() != p)) {
                t_.rows_[static_cast<size_t>(stack.back())].end = static_cast<int32_t>(i);
                open[static_cast<size_t>(stack.back())] = 0;
                stack.pop_back();
            }
            t_.rows_[i].fold_parent = under ? p : -1;
            stack.push_back(static_cast<int32_t>(i));
            open[i] = 1;
        }
        for (int32_t i : stack) t_.rows_[static_cast<size_t>(i)].end = static_cast<int32_t>(n);
    }

    // The last entry before `i` whose id equals `id`, or -1. Ids are noted
    // in order, so while entry i is being linked the latest one noted under
    // an id other than its own lies before it.
    Py_ssize_t latest_before(const py::object &id, size_t i) const {
        Py_ssize_t at = t_.ids_.latest(id);
        if (at == static_cast<Py_ssize_t>(i)) {
            // Its own id equals its parent id (a name ending in a dot): the
            // one before it in the chain.
            Py_ssize_t before = -1;
            for (Py_ssize_t k = t_.ids_.first(id); k >= 0 && k < at;
                 k = t_.rows_[static_cast<size_t>(k)].next_same_id)
                before = k;
            return before;
        }
        return at;
    }

    // The module an entry lies below, as the tree counts go: the one the
    // walk was inside where it read the dicts itself, else its parent.
    int32_t above(size_t i) const { return walked_itself_ ? t_.rows_[i].walk_parent : t_.rows_[i].parent; }

    // tree_param_count: the elements of the distinct parameter objects
    // owned by the module and the modules below it, from what the walk read
    // of each module's own parameters (named_parameters(recurse=True) gives
    // the same sum, reading every module's parameters once more for each
    // module above it). Below a module lie the entries the walk gave while
    // inside it; where the walk was the module's own, those whose chain of
    // parent ids leads to it.
    void count_trees() {
        if (count_trees_natively()) return;
        const size_t n = t_.rows_.size();
        // Each distinct parameter with the entries that own it, grouped by
        // its number: nearly always one owner, whose chain gets the count; a
        // tied parameter counts once for each module its owners' chains meet.
        std::vector<std::pair<uint32_t, uint32_t>> owners;  // (parameter number, entry)
        owners.reserve(t_.params_.size());
        for (size_t j = 0; j < n; ++j)
            for (const EntryTable::Parameter *p = t_.params_begin(j); p != t_.params_end(j); ++p)
                owners.emplace_back(p->number, static_cast<uint32_t>(j));
        std::sort(owners.begin(), owners.end());
        std::vector<ElementSum> tree(n);
        std::vector<int32_t> reached;
        for (size_t first = 0; first < owners.size();) {
            size_t last = first + 1;
            while (last < owners.size() && owners[last].first == owners[first].first) ++last;
            reached.clear();
            const EntryTable::Parameter *counted = nullptr;
            for (size_t o = first; o < last; ++o) {
                const uint32_t entry = owners[o].second;
                for (int32_t a = static_cast<int32_t>(entry); a >= 0; a = above(static_cast<size_t>(a)))
                    reached.push_back(a);
                if (counted == nullptr)
                    for (const EntryTable::Parameter *p = t_.params_begin(entry); p != t_.params_end(entry);
                         ++p)
                        if (p->number == owners[o].first) counted = p;
            }
            if (last - first > 1) {
                std::sort(reached.begin(), reached.end());
                reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
            }
            for (int32_t a : reached) counted->numel.add_to(tree[static_cast<size_t>(a)]);
            first = last;
        }
        for (size_t i = 0; i < n; ++i) t_.rows_[i].tree = Count::of(tree[i].value());
    }

    // The usual case in one pass from the last entry to the first: the walk
    // read the dicts itself (each module lies below the ones it was inside,
    // which come before it), every count is a native integer, and the sums
    // fit. Each entry's own count goes to the module above; a parameter
    // that several entries own is taken back once from each module their
    // chains meet in beyond the first.
    bool count_trees_natively() {
        if (!walked_itself_) return false;
        const size_t n = t_.rows_.size();
        std::vector<long long> tree(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (!t_.rows_[i].direct.native()) return false;
            tree[i] = t_.rows_[i].direct.value();
        }
        for (size_t i = n; i-- > 0;) {
            const int32_t a = t_.rows_[i].walk_parent;
            if (a >= 0 &&
                __builtin_add_overflow(tree[static_cast<size_t>(a)], tree[i], &tree[static_cast<size_t>(a)]))
                return false;
        }
        if (t_.distinct_parameters_ != t_.params_.size()) {
            // The owners of each tied parameter, and per module how many of
            // their chains reach it: counted once, not that many times.
            std::vector<std::vector<uint32_t>> owners(t_.distinct_parameters_);
            std::vector<uint32_t> seen(t_.distinct_parameters_, 0);
            for (const EntryTable::Parameter &p : t_.params_) ++seen[p.number];
            for (size_t j = 0; j < n; ++j)
                for (const EntryTable::Parameter *p = t_.params_begin(j); p != t_.params_end(j); ++p)
                    if (seen[p->number] > 1) owners[p->number].push_back(static_cast<uint32_t>(j));
            std::unordered_map<int32_t, int32_t> reach;
            for (size_t number = 0; number < owners.size(); ++number) {
                if (owners[number].size() < 2) continue;
                long long numel = 0;
                for (const EntryTable::Parameter *p = t_.params_begin(owners[number][0]);
                     p != t_.params_end(owners[number][0]); ++p)
                    if (p->number == number) numel = p->numel.value();
                reach.clear();
                for (uint32_t owner : owners[number])
                    for (int32_t a = static_cast<int32_t>(owner); a >= 0;
                         a = t_.rows_[static_cast<size_t>(a)].walk_parent)
                        ++reach[a];
                for (auto [a, times] : reach) tree[static_cast<size_t>(a)] -= numel * (times - 1);
            }
        }
        for (size_t i = 0; i < n; ++i) t_.rows_[i].tree = Count(tree[i]);
        return true;
    }

    // Whether `module` is an instance of one of the replaced classes. Where
    // each class is a plain class (its metaclass is `type`, so no
    // __instancecheck__ of its own) and the module's class takes __class__
    // from object, the answer is its class's: asked once per class.
    bool is_replaced(PyObject *module, const py::tuple &replaced) {
        PyTypeObject *type = Py_TYPE(module);
        if (plain_classes_) {
            auto found = replaced_by_type_.find(type);
            if (found != replaced_by_type_.end()) return found->second;
        }
        int r = PyObject_IsInstance(module, replaced.ptr());
        if (r < 0) throw py::error_already_set();
        if (plain_classes_ && takes_class_from_object(type)) replaced_by_type_.emplace(type, r == 1);
        return r == 1;
    }

    static bool takes_class_from_object(PyTypeObject *type) {
        static PyObject *const name = interned("__class__");
        static PyObject *const of_object = _PyType_Lookup(&PyBaseObject_Type, name);
        return _PyType_Lookup(type, name) == of_object;
    }

    void mark_replaced(const py::tuple &replaced) {
        const size_t n = t_.rows_.size();
        t_.held_.assign(n, 0);
        if (PyTuple_GET_SIZE(replaced.ptr()) == 0) return;
        plain_classes_ = true;
        for (py::handle cls : replaced)
            plain_classes_ = plain_classes_ && Py_IS_TYPE(cls.ptr(), &PyType_Type);
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            if ((i & 1023) == 1023) python::check_signals();
            EntryTable::Row &row = t_.rows_[i];
            row.is_replaced_root = is_replaced(row.module.ptr(), replaced);
            any = any || row.is_replaced_root;
        }
        if (!any) return;
        if (t_.unique_ids_) {
            // The prefixes of an id are the ids of the entries above it, so
            // the outermost root above passes down.
            for (size_t i = 0; i < n; ++i) {
                EntryTable::Row &row = t_.rows_[i];
                if (row.parent < 0) continue;
                const EntryTable::Row &parent = t_.rows_[static_cast<size_t>(row.parent)];
                const int32_t root = parent.replaced_root >= 0 ? parent.replaced_root
                                     : parent.is_replaced_root ? row.parent
                                                               : -1;
                if (root < 0) continue;
                row.replaced_root = root;
                row.in_replaced = true;
                ++t_.held_[static_cast<size_t>(root)];
            }
            return;
        }
        // Root ids in walk order (repeats kept) and each one's first place.
        py::list root_ids;
        py::dict root_index;
        for (size_t i = 0; i < n; ++i) {
            EntryTable::Row &row = t_.rows_[i];
            if (!row.is_replaced_root) continue;
            if (!root_index.contains(row.id)) root_index[row.id] = py::int_(python::len(root_ids));
            root_ids.append(row.id);
        }
        // The first root id in walk order that is a whole-part prefix of an
        // entry's id: every prefix of the id is looked up.
        for (size_t i = 0; i < n; ++i) {
            if ((i & 1023) == 1023) python::check_signals();
            Py_ssize_t found = enclosing_root_index(t_.rows_[i].id, root_index, root_ids);
            if (found < 0) continue;
            Py_ssize_t root = t_.ids_.first(PyList_GET_ITEM(root_ids.ptr(), found));
            t_.rows_[i].replaced_root = static_cast<int32_t>(root);
            t_.rows_[i].in_replaced = true;
            ++t_.held_[static_cast<size_t>(root)];
        }
    }

    void index_types() {
        const size_t types = t_.type_names_.size(), n = t_.rows_.size();
        std::vector<Py_ssize_t> live(types, 0);
        t_.by_type_begin_.assign(types + 1, 0);
        for (const EntryTable::Row &row : t_.rows_) {
            ++t_.by_type_begin_[static_cast<size_t>(row.type) + 1];
            if (!row.in_replaced) ++live[static_cast<size_t>(row.type)];
        }
        for (size_t k = 0; k < types; ++k) t_.by_type_begin_[k + 1] += t_.by_type_begin_[k];
        t_.by_type_.resize(n);
        std::vector<uint32_t> fill(t_.by_type_begin_.begin(), t_.by_type_begin_.end() - 1);
        for (size_t i = 0; i < n; ++i)
            t_.by_type_[fill[static_cast<size_t>(t_.rows_[i].type)]++] = static_cast<int32_t>(i);
        for (size_t k = 0; k < types; ++k)
            if (live[k] > 0 &&
                PyDict_SetItem(t_.live_counts_.ptr(), t_.type_names_[k].ptr(), py::int_(live[k]).ptr()) != 0)
                throw py::error_already_set();
    }

    void link_heirs() {
        const size_t n = t_.rows_.size();
        t_.heirs_begin_.assign(n + 1, 0);
        for (const EntryTable::Row &row : t_.rows_)
            if (row.parent >= 0) ++t_.heirs_begin_[static_cast<size_t>(row.parent) + 1];
        for (size_t k = 0; k < n; ++k) t_.heirs_begin_[k + 1] += t_.heirs_begin_[k];
        t_.heirs_.resize(t_.heirs_begin_[n]);
        std::vector<uint32_t> fill(t_.heirs_begin_.begin(), t_.heirs_begin_.end() - 1);
        for (size_t i = 0; i < n; ++i)
            if (t_.rows_[i].parent >= 0)
                t_.heirs_[fill[static_cast<size_t>(t_.rows_[i].parent)]++] = static_cast<int32_t>(i);
    }

    void count_totals() {
        t_.total_parameters_ = distinct_elements(t_, [](size_t) { return true; });
    }

    EntryTable &t_;
    bool walked_itself_ = false;
    bool plain_classes_ = false;
    std::unordered_map<PyTypeObject *, bool> replaced_by_type_;
};

EntryTable::EntryTable(py::handle model) { TableBuilder(*this).build(model); }

// --- TableModes ------------------------------------------------------------

namespace {

// Identical lists compare equal without a look at their values' equality.
bool same_list(const py::list &a, const py::list &b) {
    if (a.ptr() == b.ptr()) return true;
    const Py_ssize_t n = PyList_GET_SIZE(a.ptr());
    if (n != PyList_GET_SIZE(b.ptr())) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PyList_GET_ITEM(a.ptr(), i), *y = PyList_GET_ITEM(b.ptr(), i);
        if (x == y) continue;
        // Only texts are told apart here; any other value may change its
        // mind, so the lists count as changed.
        if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return false;
        if (PyUnicode_Compare(x, y) != 0) return false;
    }
    return true;
}

bool all_texts(const py::list &values) {
    for (py::handle v : values)
        if (!PyUnicode_CheckExact(v.ptr())) return false;
    return true;
}

Mode mode_from(int32_t ramulate, int32_t track) {
    return pick_mode([=] { return ramulate > 0; }, [=] { return track > 0; });
}

bool same_row(const ModeRow &a, const ModeRow &b) {
    return a.mode == b.mode && a.source == b.source && a.origin == b.origin &&
           a.overridden_mode == b.overridden_mode && a.overridden_source == b.overridden_source;
}

}  // namespace

TableModes::TableModes(const EntryTable &table)
    : table_(table),
      rows_(table.size()),
      id_counts_(2 * table.size(), 0),
      type_counts_(2 * table.type_count(), 0),
      needs_(table.size(), 0),
      decided_(table.size(), 0),
      type_decided_(table.type_count(), 0),
      needs_tree_(table.size() + 1, 0),
      owners_(table.distinct_parameters(), 0),
      queued_(table.size(), 0) {
    for (size_t i = 0; i < table.size(); ++i) rows_[i].origin = static_cast<Py_ssize_t>(i);
}

void TableModes::update(Selection lists) {
    if (!resolved_) {
        lists_ = std::move(lists);
        resolve_all();
        resolved_ = true;
        return;
    }
    std::vector<int32_t> dirty;
    bool whole = false;
    auto change = [&](const py::list &before, const py::list &after, bool by_id, int slot) {
        if (!whole && !same_list(before, after) && !retally(before, after, by_id, slot, dirty)) whole = true;
    };
    change(lists_.ids_ramulate, lists.ids_ramulate, true, 0);
    change(lists_.ids_track, lists.ids_track, true, 1);
    change(lists_.names_ramulate, lists.names_ramulate, false, 0);
    change(lists_.names_track, lists.names_track, false, 1);
    lists_ = std::move(lists);
    if (whole)
        resolve_all();
    else
        resolve_from(dirty);
}

void TableModes::tally(const py::list &values, bool by_id, int slot, int delta, std::vector<int32_t> *dirty) {
    for (py::handle value : values) {
        if (by_id) {
            table_.for_id(value, [&](size_t i) {
                id_counts_[2 * i + static_cast<size_t>(slot)] += delta;
                if (dirty) dirty->push_back(static_cast<int32_t>(i));
            });
        } else {
            table_.for_type(value, [&](size_t t) {
                type_counts_[2 * t + static_cast<size_t>(slot)] += delta;
                if (dirty) dirty->insert(dirty->end(), table_.of_type_begin(t), table_.of_type_end(t));
            });
        }
    }
}

bool TableModes::retally(const py::list &before, const py::list &after, bool by_id, int slot,
                         std::vector<int32_t> &dirty) {
    // Texts only: they are equal exactly when a set finds them so, so the
    // values that left the list and those that joined it are all that moves.
    if (!all_texts(before) || !all_texts(after)) return false;
    py::set was(before), is(after);
    py::list left, joined;
    for (py::handle v : before)
        if (!is.contains(v)) left.append(v);
    for (py::handle v : after)
        if (!was.contains(v)) joined.append(v);
    tally(left, by_id, slot, -1, &dirty);
    tally(joined, by_id, slot, +1, &dirty);
    return true;
}

void TableModes::resolve_all() {
    std::fill(id_counts_.begin(), id_counts_.end(), 0);
    std::fill(type_counts_.begin(), type_counts_.end(), 0);
    tally(lists_.ids_ramulate, true, 0, 1, nullptr);
    tally(lists_.ids_track, true, 1, 1, nullptr);
    tally(lists_.names_ramulate, false, 0, 1, nullptr);
    tally(lists_.names_track, false, 1, 1, nullptr);
    for (size_t i = 0; i < rows_.size(); ++i) {
        if ((i & 1023) == 1023) python::check_signals();
        take_row(i, resolved_row(i));
    }
    if (noting_) {
        changed_.clear();
        all_changed_ = true;
    }
}

void TableModes::note_changes(bool on) {
    noting_ = on;
    all_changed_ = false;
    changed_.clear();
}

bool TableModes::take_changes(std::vector<int32_t> &changed) {
    const bool listed = !all_changed_;
    changed.insert(changed.end(), changed_.begin(), changed_.end());
    changed_.clear();
    all_changed_ = false;
    return listed;
}

ModeRow TableModes::resolved_row(size_t i) const {
    const EntryTable::Row &row = table_.row(i);
    const size_t t = static_cast<size_t>(row.type);
    const ModeRow *parent = row.parent >= 0 ? &rows_[static_cast<size_t>(row.parent)] : nullptr;
    return resolve_mode(static_cast<Py_ssize_t>(i), parent,
                        mode_from(id_counts_[2 * i], id_counts_[2 * i + 1]),
                        mode_from(type_counts_[2 * t], type_counts_[2 * t + 1]));
}

void TableModes::resolve_from(std::vector<int32_t> &dirty) {
    // Parents come before their heirs, so taking the entries in order
    // resolves each one after the parent it takes from.
    std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>> queue;
    auto push = [&](int32_t i) {
        if (queued_[static_cast<size_t>(i)]) return;
        queued_[static_cast<size_t>(i)] = 1;
        queue.push(i);
    };
    for (int32_t i : dirty) push(i);
    size_t taken = 0;
    while (!queue.empty()) {
        if ((++taken & 1023) == 0) python::check_signals();
        const size_t i = static_cast<size_t>(queue.top());
        queue.pop();
        queued_[i] = 0;
        ModeRow row = resolved_row(i);
        if (same_row(row, rows_[i])) continue;
        take_row(i, row);
        for (const int32_t *h = table_.heirs_begin(i); h != table_.heirs_end(i); ++h) push(*h);
    }
}

void TableModes::take_row(size_t i, const ModeRow &row) {
    const EntryTable::Row &entry = table_.row(i);
    const bool was_ramulated = rows_[i].mode == Mode::ramulated, is_ramulated = row.mode == Mode::ramulated;
    if (was_ramulated != is_ramulated) {
        added_stale_ = true;
        for (const EntryTable::Parameter *p = table_.params_begin(i); p != table_.params_end(i); ++p) {
            uint32_t &owners = owners_[p->number];
            const bool moves = is_ramulated ? owners++ == 0 : --owners == 0;
            if (!moves || !added_native_) continue;
            long long sum;
            if (!p->numel.native() ||
                __builtin_add_overflow(added_, is_ramulated ? p->numel.value() : -p->numel.value(), &sum))
                added_native_ = false;
            else
                added_ = sum;
        }
    }
    decide(i, -1);
    const bool need =
        needs_a_mode(entry.in_replaced, entry.is_replaced_root, entry.owns_params, row.mode == Mode::none);
    if (need != (needs_[i] != 0)) {
        needs_[i] = need ? 1 : 0;
        unset_ += need ? 1 : -1;
        for (size_t j = i + 1; j < needs_tree_.size(); j += j & (~j + 1)) needs_tree_[j] += need ? 1 : -1;
    }
    rows_[i] = row;
    decide(i, 1);
    if (noting_) changed_.push_back(static_cast<int32_t>(i));
}

void TableModes::decide(size_t i, int delta) {
    const ModeRow &row = rows_[i];
    const size_t t = static_cast<size_t>(table_.row(i).type);
    // The entry whose own rule gives i its mode counts i; a type's sum
    // follows the counts of the entries whose own rule is the type's.
    auto own_sum = [&] {
        if (row.source == ModeSource::type) type_decided_[t] += delta * decided_[i];
    };
    if (delta < 0) own_sum();
    if (row.mode != Mode::none) {
        const size_t origin = static_cast<size_t>(row.origin);
        decided_[origin] += delta;
        if (origin != i && rows_[origin].source == ModeSource::type)
            type_decided_[static_cast<size_t>(table_.row(origin).type)] += delta;
    }
    if (delta > 0) own_sum();
}

Py_ssize_t TableModes::needs_prefix(size_t end) const {
    Py_ssize_t sum = 0;
    for (size_t j = end; j > 0; j -= j & (~j + 1)) sum += needs_tree_[j];
    return sum;
}

Py_ssize_t TableModes::needs_find(Py_ssize_t k) const {
    // The smallest position whose prefix holds k + 1 entries.
    size_t at = 0, step = 1;
    while (step * 2 < needs_tree_.size()) step *= 2;
    for (; step > 0; step /= 2)
        if (at + step < needs_tree_.size() && needs_tree_[at + step] <= k) {
            at += step;
            k -= needs_tree_[at];
        }
    return static_cast<Py_ssize_t>(at);
}

Py_ssize_t TableModes::needing_between(size_t begin, size_t end) const {
    return needs_prefix(end) - needs_prefix(begin);
}

Py_ssize_t TableModes::next_needing(size_t from) const {
    Py_ssize_t before = needs_prefix(from);
    return before < unset_ ? needs_find(before) : -1;
}

Py_ssize_t TableModes::previous_needing(size_t before) const {
    Py_ssize_t count = needs_prefix(before);
    return count > 0 ? needs_find(count - 1) : -1;
}

py::object TableModes::record(size_t i) const {
    const ModeRow &row = rows_[i];
    return mode_record(row, table_.row(static_cast<size_t>(row.origin)).id);
}

py::object TableModes::budget_line() {
    if (!added_stale_ && budget_line_) return budget_line_;
    py::object added;
    if (added_native_) {
        added = python::steal(PyLong_FromLongLong(added_));
    } else {
        // Counts of another kind are summed anew, in the namespace's order.
        added = distinct_elements(table_, [&](size_t i) { return rows_[i].mode == Mode::ramulated; });
    }
    budget_line_ = budget_text(added, table_.total_parameters());
    added_stale_ = false;
    return budget_line_;
}

py::object TableModes::type_rules() const {
    py::list rules;
    append_type_rules(rules, lists_.names_ramulate, "ramulated", table_.live_counts());
    append_type_rules(rules, lists_.names_track, "tracked", table_.live_counts());
    return std::move(rules);
}

}  // namespace rai::cfg
