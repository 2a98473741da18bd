/*
 * Reads and rewrites the four rule lists of GNR.nvc: ids to ramulate, ids to track, type names to
 * ramulate and type names to track. It does this through getter and setter methods named by the
 * constants from rules.h. A change to a pair reads both lists, dedupes them, moves the value into
 * one list or takes it off, and writes both lists back. Normalizing dedupes all four lists and
 * drops from each track list what its ramulate list also holds. Each read fetches GNR.nvc anew, so
 * a write is seen by the next read.
 */
#include "rules.h"

#include "entries.h"

namespace rai::cfg {

namespace {

bool equals(py::handle a, const char *text) {
    // Compared with the host's ==, so any object equal to the text counts, not only an exact str.
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `value in container`, the container's own membership test.
bool contains(py::handle container, py::handle value) {
    // This is the host's `in`, using __contains__ or iteration, so it works on any container a
    // getter returns.
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `value in values - overlap` for a set `overlap`: the values not in it.
py::list without_set(const py::list &values, const py::set &overlap) {
    py::list out;
    for (py::handle v : values) {
        // Set membership hashes each value, so an unhashable value raises here.
        int r = PySet_Contains(overlap.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
        if (!r) out.append(v);
    }
    return out;
}

py::set common_values(const py::list &a, const py::list &b) {
    // Building the set from `a` hashes every value of `a`. The order of the result does not
    // matter, since it is only used for membership tests.
    py::set in_a(a);
    py::set both;
    for (py::handle v : b) {
        int r = PySet_Contains(in_a.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) both.add(v);
    }
    return both;
}

// Set or toggle `value` in one pair of lists; both lists are written back,
// the ramulate list first, whatever the mode.
RuleChange set_pair_mode(const char *get_ramulate, const char *get_track, const char *set_ramulate,
                         const char *set_track, py::handle value, py::handle mode) {
    // Both lists are deduped before the change and written back deduped, even when the mode
    // matches neither text.
    py::object ramulate = dedupe_list(read_selection(get_ramulate));
    py::object track = dedupe_list(read_selection(get_track));
    RuleChange change = RuleChange::none;
    if (equals(mode, "ramulated")) {
        // Asking again for the mode a value already has takes the value off, so the same call
        // toggles the rule.
        if (contains(ramulate, value)) {
            ramulate = without_value(ramulate, value);
            change = RuleChange::taken_off;
        } else {
            ramulate.attr("append")(value);
            // Setting a value in one list takes it out of the other, so it ends in at most one
            // list of the pair.
            track = without_value(track, value);
            change = RuleChange::set;
        }
    } else if (equals(mode, "tracked")) {
        if (contains(track, value)) {
            track = without_value(track, value);
            change = RuleChange::taken_off;
        } else {
            track.attr("append")(value);
            ramulate = without_value(ramulate, value);
            change = RuleChange::set;
        }
    }
    write_selection(set_ramulate, ramulate);
    write_selection(set_track, track);
    return change;
}

py::object lookup_mode(const char *get_ramulate, const char *get_track, py::handle value) {
    // Each test reads its list afresh at the moment it is called.
    Mode mode = pick_mode([&] { return contains(read_selection(get_ramulate), value); },
                          [&] { return contains(read_selection(get_track), value); });
    // mode_text returns a reference that is not owned, either an interned text or None, so it is
    // borrowed here.
    return py::reinterpret_borrow<py::object>(mode_text(mode));
}

}  // namespace

py::object read_selection(const char *getter) {
    // Mode resolution reads these lists for every entry of every pass: the
    // names are interned once, and GNR.nvc is still reached anew each time.
    static PyObject *const gnr_name = interned("GNR"), *const nvc_name = interned("nvc");
    static PyObject *const getters[] = {interned(kGetIdsRamulate), interned(kGetIdsTrack),
                                        interned(kGetNamesRamulate), interned(kGetNamesTrack)};
    static const char *const getter_texts[] = {kGetIdsRamulate, kGetIdsTrack, kGetNamesRamulate,
                                               kGetNamesTrack};
    PyObject *name = nullptr;
    // Getters are matched by pointer, not by text. Only the constants themselves reach the cached
    // names, and any other pointer takes the slower attribute path below.
    for (int k = 0; k < 4; ++k)
        if (getter == getter_texts[k]) name = getters[k];
    if (name == nullptr) return python::nvc().attr(getter)();

    // GNR is looked up through python::ns on each call, then its nvc attribute is read, so a
    // replaced configuration object is seen.
    PyObject *nvc = PyObject_GetAttr(python::ns(gnr_name).ptr(), nvc_name);
    if (nvc == nullptr) throw py::error_already_set();
    py::object config = py::reinterpret_steal<py::object>(nvc);
    // Slot 0 is left free for the offset flag. nvc is owned by `config`, which keeps it alive
    // through the call.
    PyObject *args[2] = {nullptr, nvc};
    PyObject *result = PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void write_selection(const char *setter, py::handle values) { python::nvc().attr(setter)(values); }

py::list without_value(py::handle values, py::handle value) {
    py::list out;
    for (py::handle v : values) {
        // Every value that compares not equal is kept, so each copy of `value` is dropped. Values
        // equal to none of them keep their order.
        int r = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_NE);
        if (r < 0) throw py::error_already_set();
        if (r) out.append(v);
    }
    return out;
}

py::object dedupe_list(py::object values) {
    py::set seen;
    py::list out;
    // The first occurrence wins and order is kept. For example, [a, b, a, c] becomes [a, b, c].
    // Values must be hashable.
    for (py::handle v : values) {
        int r = PySet_Contains(seen.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) continue;
        if (PySet_Add(seen.ptr(), v.ptr()) != 0) throw py::error_already_set();
        out.append(v);
    }
    return out;
}

PyObject *mode_text(Mode mode) {
    // Interned, so that readers of the resolved records can compare by identity first.
    static PyObject *const ramulated = interned("ramulated"), *const tracked = interned("tracked");
    switch (mode) {
        case Mode::ramulated:
            return ramulated;
        case Mode::tracked:
            return tracked;
        default:
            // None is returned borrowed, as the interned texts are.
            return Py_None;
    }
}

// The lists are written back as well as returned. For example, ids to ramulate [x, y] and ids to
// track [y, z] leave ids to track as [z].
Selection normalized_selection() {
    Selection s;
    s.ids_ramulate = dedupe_list(read_selection(kGetIdsRamulate));
    s.ids_track = dedupe_list(read_selection(kGetIdsTrack));
    s.names_ramulate = dedupe_list(read_selection(kGetNamesRamulate));
    s.names_track = dedupe_list(read_selection(kGetNamesTrack));
    // Within a pair the ramulate list wins.
    py::set overlap_ids = common_values(s.ids_ramulate, s.ids_track);
    py::set overlap_names = common_values(s.names_ramulate, s.names_track);
    // The track list is rebuilt only when the pair overlaps.
    if (python::len(overlap_ids) > 0) s.ids_track = without_set(s.ids_track, overlap_ids);
    if (python::len(overlap_names) > 0) s.names_track = without_set(s.names_track, overlap_names);
    write_selection(kSetIdsRamulate, s.ids_ramulate);
    write_selection(kSetIdsTrack, s.ids_track);
    write_selection(kSetNamesRamulate, s.names_ramulate);
    write_selection(kSetNamesTrack, s.names_track);
    return s;
}

py::object normalize_selection_conflicts() {
    normalized_selection();
    return py::none();
}

py::object get_id_mode(py::object module_id) { return lookup_mode(kGetIdsRamulate, kGetIdsTrack, module_id); }

py::object get_name_mode(py::object module_type_name) {
    return lookup_mode(kGetNamesRamulate, kGetNamesTrack, module_type_name);
}

// The returned RuleChange tells whether the id was set, taken off, or left as it was for an
// unknown mode.
RuleChange change_id_rule(py::handle module_id, py::handle mode) {
    return set_pair_mode(kGetIdsRamulate, kGetIdsTrack, kSetIdsRamulate, kSetIdsTrack, module_id, mode);
}

RuleChange change_type_rule(py::handle module_type_name, py::handle mode) {
    return set_pair_mode(kGetNamesRamulate, kGetNamesTrack, kSetNamesRamulate, kSetNamesTrack,
                         module_type_name, mode);
}

py::object set_module_id_mode(py::object module_id, py::object mode) {
    change_id_rule(module_id, mode);
    return py::none();
}

py::object set_module_name_mode(py::object module_type_name, py::object mode) {
    change_type_rule(module_type_name, mode);
    return py::none();
}

py::object clear_module_mode(py::object entry) {
    // Subscripting raises when the entry lacks "id" or "type_name".
    py::object module_id = entry[py::str("id")];
    py::object type_name = entry[py::str("type_name")];
    return clear_module_rule(module_id, type_name);
}

py::object clear_module_rule(py::handle module_id, py::handle type_name) {
    // The lists written come from these first reads; the tests below read anew.
    py::list ids_ramulate = without_value(read_selection(kGetIdsRamulate), module_id);
    py::list ids_track = without_value(read_selection(kGetIdsTrack), module_id);
    // An id rule takes precedence. When the id is in either id list, only the id lists are
    // written, and any type rule stays.
    if (contains(read_selection(kGetIdsRamulate), module_id) ||
        contains(read_selection(kGetIdsTrack), module_id)) {
        write_selection(kSetIdsRamulate, ids_ramulate);
        write_selection(kSetIdsTrack, ids_track);
        return py::str("cleared ") + python::str(module_id);
    }

    // Type rules are cleared only when the module has no id rule, and each list is read again
    // before it is written.
    if (contains(read_selection(kGetNamesRamulate), type_name) ||
        contains(read_selection(kGetNamesTrack), type_name)) {
        write_selection(kSetNamesRamulate, without_value(read_selection(kGetNamesRamulate), type_name));
        write_selection(kSetNamesTrack, without_value(read_selection(kGetNamesTrack), type_name));
        return py::str("cleared the ") + python::str(type_name) + py::str(" type rule");
    }
    // Nothing is written when neither the id nor the type name appears in any list.
    return py::str("nothing to clear on this module");
}

}  // namespace rai::cfg
