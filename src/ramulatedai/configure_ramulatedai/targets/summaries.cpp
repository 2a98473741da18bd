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
    py::str id{"id"}, eff{"eff"}, module{"module"}, type_name{"type_name"};
    py::str in_replaced{"in_replaced"}, is_replaced_root{"is_replaced_root"};
    py::str direct_param_count{"direct_param_count"};
};

py::object record_eff(py::handle resolved, py::handle entry, const Keys &k) {
    return item(item(resolved, item(entry, k.id)), k.eff);
}

// Adds the elements of the direct parameters of `module` not yet in `seen`
// to `sum`. `keep` holds every counted parameter so that no identity can be
// reused while the call lasts.
void add_unseen_parameters(py::handle module, IdentitySet &seen, std::vector<py::object> &keep,
                           ElementSum &sum) {
    for_each_parameter(module, false, [&](py::handle parameter) {
        if (!seen.insert(parameter.ptr())) return;
        keep.push_back(py::reinterpret_borrow<py::object>(parameter));
        sum.add(numel_of(parameter));
    });
}

void append_rules(py::list &out, const char *getter, const char *mode, const py::dict &counts) {
    PyObject *sorted = PySequence_List(read_selection(getter).ptr());
    if (sorted == nullptr) throw py::error_already_set();
    py::list names = py::reinterpret_steal<py::list>(sorted);
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    py::str mode_text(mode);
    py::int_ zero(0);
    for (py::handle name : names) {
        PyObject *count = PyDict_GetItemWithError(counts.ptr(), name.ptr());
        if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
        out.append(py::make_tuple(name, mode_text, count ? py::handle(count) : py::handle(zero)));
    }
}

}  // namespace

py::object format_human_count(py::object value) {
    if (less_than(value, 1000)) return host::str(value);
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
        PyUnicode_Substring(text.ptr(), std::max<Py_ssize_t>(host::len(text) - 2, 0), host::len(text));
    if (tail == nullptr) throw py::error_already_set();
    if (PyUnicode_CompareWithASCIIString(py::reinterpret_steal<py::object>(tail).ptr(), ".0") == 0)
        text = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, host::len(text) - 2));
    return text + py::str(unit);
}

py::object type_rule_entries(py::object entries) {
    const Keys k;
    py::dict counts;
    for (py::handle entry : entries) {
        if (host::truth(item(entry, k.in_replaced))) continue;
        py::object type_name = item(entry, k.type_name);
        PyObject *count = PyDict_GetItemWithError(counts.ptr(), type_name.ptr());
        if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
        counts[type_name] = count ? py::reinterpret_borrow<py::object>(count) + py::int_(1) : py::int_(1);
    }
    py::list rules;
    append_rules(rules, kGetNamesRamulate, "ramulated", counts);
    append_rules(rules, kGetNamesTrack, "tracked", counts);
    return rules;
}

py::object unset_module_entries(py::object entries, py::object resolved) {
    const Keys k;
    py::int_ zero(0);
    py::list unset;
    for (py::handle entry : entries) {
        if (host::truth(item(entry, k.in_replaced))) continue;
        if (host::truth(item(entry, k.is_replaced_root))) continue;
        py::object own_count = item(entry, k.direct_param_count);
        int owns = PyObject_RichCompareBool(own_count.ptr(), zero.ptr(), Py_GT);
        if (owns < 0) throw py::error_already_set();
        if (!owns) continue;
        if (!host::is_none(record_eff(resolved, entry, k))) continue;
        unset.append(entry);
    }
    return unset;
}

namespace {
py::object budget_text(const py::object &added, const py::object &total_model_params);
}

py::object build_budget_line(py::object entries, py::object resolved) {
    ElementSum added_sum, total_sum;
    IdentitySet seen_added, seen_total;
    std::vector<py::object> keep;
    const Keys k;
    static PyObject *const ramulated = interned("ramulated");
    size_t walked = 0;
    for (py::handle entry : entries) {
        if ((++walked & 1023) == 0) host::check_signals();
        py::object module = item(entry, k.module);
        add_unseen_parameters(module, seen_total, keep, total_sum);
        py::object eff = record_eff(resolved, entry, k);
        // None never equals a text; the modes of a resolution are the interned texts.
        int is_ramulated = 0;
        if (eff.ptr() == ramulated)
            is_ramulated = 1;
        else if (eff.ptr() != Py_None)
            is_ramulated = PyObject_RichCompareBool(eff.ptr(), ramulated, Py_EQ);
        if (is_ramulated < 0) throw py::error_already_set();
        // Asked anew: the module is walked a second time for the added sum.
        if (is_ramulated) add_unseen_parameters(module, seen_added, keep, added_sum);
    }
    return budget_text(added_sum.value(), total_sum.value());
}

py::object table_budget_line(const EntryTable &table, const FrameModes &modes) {
    ElementSum added_sum, total_sum;
    IdentitySet seen_added, seen_total;
    std::vector<py::object> keep;
    static PyObject *const ramulated = interned("ramulated");
    const auto &rows = table.rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((i & 1023) == 1023) host::check_signals();
        add_unseen_parameters(rows[i].module, seen_total, keep, total_sum);
        PyObject *eff = modes.eff[i];
        int is_ramulated = 0;
        if (eff == ramulated)
            is_ramulated = 1;
        else if (eff != Py_None)
            is_ramulated = PyObject_RichCompareBool(eff, ramulated, Py_EQ);
        if (is_ramulated < 0) throw py::error_already_set();
        if (is_ramulated) add_unseen_parameters(rows[i].module, seen_added, keep, added_sum);
    }
    return budget_text(added_sum.value(), total_sum.value());
}

py::object table_type_rules(const EntryTable &table) {
    py::list rules;
    append_rules(rules, kGetNamesRamulate, "ramulated", table.live_counts());
    append_rules(rules, kGetNamesTrack, "tracked", table.live_counts());
    return rules;
}

Py_ssize_t unset_module_count(const EntryTable &table, const FrameModes &modes) {
    Py_ssize_t count = 0;
    const auto &rows = table.rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const EntryTable::Row &row = rows[i];
        if (needs_a_mode(row.owns_params, row.is_replaced_root, row.in_replaced, modes.eff[i])) ++count;
    }
    return count;
}

namespace {

py::object budget_text(const py::object &added, const py::object &total_model_params) {
    py::object pct = py::float_(0.0);
    int nonzero = PyObject_RichCompareBool(total_model_params.ptr(), py::int_(0).ptr(), Py_NE);
    if (nonzero < 0) throw py::error_already_set();
    if (nonzero) pct = (py::float_(100.0) * added) / total_model_params;

    return py::str("Ramulation budget:  +") + format_human_count(added) +
           py::str(" params per dendrite cycle  \u00b7  model ") + format_human_count(total_model_params) +
           py::str("  (+") + one_decimal(pct) + py::str("% / cycle)");
}

}  // namespace

}  // namespace rai::cfg
