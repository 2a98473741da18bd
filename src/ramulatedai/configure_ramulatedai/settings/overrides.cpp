/*
 * Keeps per-module override maps, each shaped as scope key to {setting name: value}.
 * get_scope_values merges the saved map with this run's map, this run winning, and leaves out
 * settings marked by from_run_settings. set_module_scoped_value, put_back_scoped_value and
 * drop_scoped_value edit this run's map in place. get_override_scope_for_entry decides, from an
 * entry and its mode record, whether a module may take overrides. It answers (None, reason) on
 * refusal, or ({kind, scope_key}, None) keyed by type name or module id.
 */
#include "overrides.h"

namespace rai::cfg {

namespace {

bool contains(py::handle mapping, py::handle key) {
    // On a dict, containment tests keys. A failed test raises instead of reading as absent.
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool equals_text(py::handle value, const char *expected) {
    int equal = PyObject_RichCompareBool(value.ptr(), py::str(expected).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Refusals and scopes share one pair shape: the scope dict or None first, the reason or None
// second.
py::tuple refusal(py::object reason) { return py::make_tuple(py::none(), reason); }

py::tuple scope(const char *kind, py::object scope_key) {
    py::dict result;
    result["kind"] = kind;
    result["scope_key"] = scope_key;
    return py::make_tuple(result, py::none());
}

}  // namespace

py::handle from_run_settings() {
    // Leaked on purpose: it must outlive every map that holds it.
    static PyObject *const mark = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (mark == nullptr) throw py::error_already_set();
    return mark;
}

py::object get_scope_values(py::object scope_key, py::object module_settings_overrides,
                            py::object existing_module_settings) {
    py::dict merged;
    // Saved values merge first, then this run's, with override set, so this run's value replaces a
    // saved one. Saved {lr: 1, k: 2} with run {lr: 3, k: mark} merges to {lr: 3, k: mark}, and k
    // is then removed.
    for (const py::object &source : {existing_module_settings, module_settings_overrides}) {
        if (!contains(source, scope_key)) continue;
        if (PyDict_Merge(merged.ptr(), py::object(source[scope_key]).ptr(), 1) != 0)
            throw py::error_already_set();
    }
    // A setting put back follows the run setting, whatever was saved for it.
    py::list put_back;
    for (auto [name, value] : merged)
        if (is_from_run_settings(value)) put_back.append(name);
    // Names are collected first because a dict cannot change size while it is being iterated.
    for (py::handle name : put_back)
        if (PyDict_DelItem(merged.ptr(), name.ptr()) != 0) throw py::error_already_set();
    return std::move(merged);
}

void put_back_scoped_value(py::dict &module_settings_overrides, py::handle scope_key, py::handle setting_name,
                           py::handle existing_module_settings) {
    bool saved = false;
    if (contains(existing_module_settings, scope_key)) {
        py::object values = python::item(existing_module_settings, scope_key);
        saved = contains(values, setting_name);
    }
    if (saved) {
        // When a saved value exists, the marker must stay in this run's map so the save can remove
        // that value.
        set_module_scoped_value(module_settings_overrides, py::reinterpret_borrow<py::object>(scope_key),
                                py::reinterpret_borrow<py::object>(setting_name),
                                py::reinterpret_borrow<py::object>(from_run_settings()));
        return;
    }
    // With nothing saved, removing this run's value is enough.
    drop_scoped_value(module_settings_overrides, scope_key, setting_name);
}

void drop_scoped_value(py::dict &module_settings_overrides, py::handle scope_key, py::handle setting_name) {
    if (!contains(module_settings_overrides, scope_key)) return;
    py::object values = python::item(module_settings_overrides, scope_key);
    if (!contains(values, setting_name)) return;
    values.attr("pop")(setting_name);
    // An emptied scope is removed so the map keeps no empty entries.
    if (python::len(values) == 0) module_settings_overrides.attr("pop")(scope_key);
}

py::object set_module_scoped_value(py::object module_settings_overrides, py::object scope_key,
                                   py::object setting_name, py::object value) {
    py::object inner;
    // A scope's inner dict is created on first use. It is inserted before the value is set, which
    // still reaches the map because the same dict object is held.
    if (contains(module_settings_overrides, scope_key)) {
        inner = module_settings_overrides[scope_key];
    } else {
        inner = py::dict();
        module_settings_overrides[scope_key] = inner;
    }
    inner[setting_name] = value;
    return py::none();
}

py::object get_override_scope_for_entry(py::object entry, py::object resolved) {
    py::object entry_id = entry[py::str("id")];
    py::object record = resolved[entry_id];
    const bool restructured =
        python::truth(entry[py::str("is_replaced_root")]) || python::truth(entry[py::str("in_replaced")]);
    const ScopeRule rule = override_scope_rule(restructured, record);
    // The type name is read only for the scope that names it.
    py::object type_name = rule == ScopeRule::by_type ? py::object(entry[py::str("type_name")]) : py::none();
    return override_scope_result(rule, record, entry_id, type_name);
}

ScopeRule override_scope_rule(bool restructured, Mode mode, ModeSource source) {
    if (restructured) return ScopeRule::restructured;
    if (mode == Mode::none) return ScopeRule::no_mode;
    if (source == ModeSource::inherited) return ScopeRule::inherited;
    // Any mode other than ramulated takes the tracked refusal, but only after the inherited test.
    if (mode != Mode::ramulated) return ScopeRule::tracked;
    return source == ModeSource::type ? ScopeRule::by_type : ScopeRule::by_id;
}

ScopeRule override_scope_rule(bool restructured, const py::object &record) {
    if (restructured) return ScopeRule::restructured;
    py::object mode = record[py::str("eff")];
    if (python::is_none(mode)) return ScopeRule::no_mode;
    py::object source = record[py::str("source")];
    // A source other than "inherited" or "type" counts as id, so an absent or unknown source
    // scopes by module id.
    const ModeSource from = equals_text(source, "inherited") ? ModeSource::inherited
                            : equals_text(source, "type")    ? ModeSource::type
                                                             : ModeSource::id;
    // The mode field is read only when the module is not restructured. Any non-None mode other
    // than "ramulated" counts as tracked.
    return override_scope_rule(false, equals_text(mode, "ramulated") ? Mode::ramulated : Mode::tracked, from);
}

py::object override_scope_result(ScopeRule rule, const py::object &record, py::handle entry_id,
                                 py::handle type_name) {
    switch (rule) {
        case ScopeRule::restructured:
            return refusal(py::str("Overrides are not available inside a module that will be restructured."));
        case ScopeRule::no_mode:
            return refusal(py::str(
                "Overrides are only for ramulated modules. Ramulate this one first (p), or track it if "
                "you just want it monitored."));
        case ScopeRule::inherited: {
            // origin_id is read only for this rule. For origin encoder the reason reads "This
            // module inherits encoder's mode. Open overrides on encoder ...".
            py::str origin = python::str(record[py::str("origin_id")]);
            return refusal(py::str("This module inherits ") + origin +
                           py::str("'s mode. Open overrides on ") + origin +
                           py::str(" to change settings for the whole subtree."));
        }
        case ScopeRule::tracked:
            return refusal(py::str("Overrides are only for ramulated modules \u2014 this one is tracked."));
        case ScopeRule::by_type:
            return scope("type", py::reinterpret_borrow<py::object>(type_name));
        // Only by_id reaches here, so such a module is scoped by its entry id.
        default:
            return scope("id", py::reinterpret_borrow<py::object>(entry_id));
    }
}

}  // namespace rai::cfg
