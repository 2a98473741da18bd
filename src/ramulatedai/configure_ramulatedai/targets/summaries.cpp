#include "summaries.h"

#include <algorithm>
#include <vector>

#include "entries.h"
#include "rules.h"

namespace rai::cfg {

namespace {

bool less_than(py::handle value, long bound) {
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `format(value, ".1f")`, the host's correctly rounded one-decimal form.
py::str one_decimal(py::handle value) {
    PyObject *s = PyObject_Format(value.ptr(), py::str(".1f").ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

struct Keys {
    py::str id{"id"}, mode{"eff"}, module{"module"}, type_name{"type_name"};
    py::str in_replaced{"in_replaced"}, is_replaced_root{"is_replaced_root"};
    py::str direct_param_count{"direct_param_count"};
};

py::object record_mode(py::handle resolved, py::handle entry, const Keys &k) {
    return item(item(resolved, item(entry, k.id)), k.mode);
}

// The live count of a type rule counts the entries of its type that lie in
// no replaced root. `type_name()` is read only for those.
template <class TypeName>
void count_live_entry(py::dict &counts, bool in_replaced, TypeName &&type_name) {
    if (in_replaced) return;
    py::object name = type_name();
    PyObject *count = PyDict_GetItemWithError(counts.ptr(), name.ptr());
    if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object next = count ? py::reinterpret_borrow<py::object>(count) + py::int_(1) : py::int_(1);
    if (PyDict_SetItem(counts.ptr(), name.ptr(), next.ptr()) != 0) throw py::error_already_set();
}

// The budget line: "+added" over the own parameters of the ramulated
// entries, "model" over those of every entry, each parameter object once in
// each sum. `own(i, visit)` calls `visit(object, numel)` for each own
// parameter of entry i, where `numel()` gives the element count (asked only
// of a parameter not counted yet in that sum); `ramulated(i)` is asked after
// entry i's parameters were counted for the model, and entry i's are visited
// once more when it holds.
template <class Own, class Ramulated>
py::object budget_line(size_t count, Own &&own, Ramulated &&ramulated) {
    IdentitySet seen_total, seen_added;
    ElementSum added, total;
    auto counting = [](IdentitySet &seen, ElementSum &sum) {
        return [&seen, &sum](PyObject *parameter, auto &&numel) {
            if (seen.insert(parameter)) sum.add(numel());
        };
    };
    for (size_t i = 0; i < count; ++i) {
        if ((i & 1023) == 1023) python::check_signals();
        own(i, counting(seen_total, total));
        if (ramulated(i)) own(i, counting(seen_added, added));
    }
    return budget_text(added.value(), total.value());
}

}  // namespace

py::object format_human_count(py::object value) {
    if (less_than(value, 1000)) return python::str(value);
    double divisor;
    const char *unit;
    if (less_than(value, 1000000)) {
        divisor = 1000.0;
        unit = "K";
    } else if (less_than(value, 1000000000)) {
        divisor = 1000000.0;
        unit = "M";
    } else {
        divisor = 1000000000.0;
        unit = "B";
    }
    PyObject *scaled = PyNumber_TrueDivide(value.ptr(), py::float_(divisor).ptr());
    if (scaled == nullptr) throw py::error_already_set();
    py::str text = one_decimal(py::reinterpret_steal<py::object>(scaled));
    PyObject *tail =
        PyUnicode_Substring(text.ptr(), std::max<Py_ssize_t>(python::len(text) - 2, 0), python::len(text));
    if (tail == nullptr) throw py::error_already_set();
    if (PyUnicode_CompareWithASCIIString(py::reinterpret_steal<py::object>(tail).ptr(), ".0") == 0)
        text = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, python::len(text) - 2));
    return text + py::str(unit);
}

void append_type_rules(py::list &rules, py::handle names, const char *mode, const py::dict &counts) {
    PyObject *sorted = PySequence_List(names.ptr());
    if (sorted == nullptr) throw py::error_already_set();
    py::list ordered = py::reinterpret_steal<py::list>(sorted);
    if (PyList_Sort(ordered.ptr()) != 0) throw py::error_already_set();
    py::str mode_text(mode);
    py::int_ zero(0);
    for (py::handle name : ordered) {
        PyObject *count = PyDict_GetItemWithError(counts.ptr(), name.ptr());
        if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
        rules.append(py::make_tuple(name, mode_text, count ? py::handle(count) : py::handle(zero)));
    }
}

py::object type_rule_entries(py::object entries) {
    const Keys k;
    py::dict counts;
    for (py::handle entry : entries)
        count_live_entry(counts, python::truth(item(entry, k.in_replaced)),
                         [&] { return item(entry, k.type_name); });
    py::list rules;
    append_type_rules(rules, read_selection(kGetNamesRamulate), "ramulated", counts);
    append_type_rules(rules, read_selection(kGetNamesTrack), "tracked", counts);
    return rules;
}

py::object unset_module_entries(py::object entries, py::object resolved) {
    const Keys k;
    py::int_ zero(0);
    py::list unset;
    for (py::handle entry : entries) {
        // The tests of needs_a_mode, each field read only once the tests
        // before it passed.
        if (python::truth(item(entry, k.in_replaced)) || python::truth(item(entry, k.is_replaced_root)))
            continue;
        py::object own_count = item(entry, k.direct_param_count);
        int owns = PyObject_RichCompareBool(own_count.ptr(), zero.ptr(), Py_GT);
        if (owns < 0) throw py::error_already_set();
        const bool needs = needs_a_mode(false, false, owns == 1,
                                        owns == 1 && python::is_none(record_mode(resolved, entry, k)));
        if (needs) unset.append(entry);
    }
    return unset;
}

py::object build_budget_line(py::object entries, py::object resolved) {
    static PyObject *const ramulated = interned("ramulated");
    const Keys k;
    // The entries are read once, as they come; the modules are asked for
    // their parameters anew (a second time for the ramulated ones).
    std::vector<py::object> listed;
    for (py::handle entry : entries) listed.push_back(py::reinterpret_borrow<py::object>(entry));
    std::vector<py::object> modules(listed.size());
    // Every counted parameter is held, so no identity can be reused while
    // the count lasts.
    std::vector<py::object> keep;
    auto own = [&](size_t i, auto &&visit) {
        if (!modules[i]) modules[i] = item(listed[i], k.module);
        for_each_parameter(modules[i], false, [&](py::handle parameter) {
            visit(parameter.ptr(), [&] {
                keep.push_back(py::reinterpret_borrow<py::object>(parameter));
                return numel_of(parameter);
            });
        });
    };
    auto is_ramulated = [&](size_t i) {
        py::object mode = record_mode(resolved, listed[i], k);
        // None never equals a text; the modes of a resolution are the interned texts.
        if (mode.ptr() == ramulated) return true;
        if (mode.ptr() == Py_None) return false;
        int r = PyObject_RichCompareBool(mode.ptr(), ramulated, Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    return budget_line(listed.size(), own, is_ramulated);
}

py::object budget_text(const py::object &added, const py::object &total_model_params) {
    py::object pct = py::float_(0.0);
    int nonzero = PyObject_RichCompareBool(total_model_params.ptr(), py::int_(0).ptr(), Py_NE);
    if (nonzero < 0) throw py::error_already_set();
    if (nonzero) pct = (py::float_(100.0) * added) / total_model_params;

    return py::str("Ramulation budget:  +") + format_human_count(added) +
           py::str(" params per dendrite cycle  \u00b7  model ") + format_human_count(total_model_params) +
           py::str("  (+") + one_decimal(pct) + py::str("% / cycle)");
}

}  // namespace rai::cfg
