#include "store.h"

#include "enums.h"
#include "overrides.h"
#include "values.h"

namespace rai::cfg {

namespace {

// What a merge that refuses a destination did to it.
constexpr const char *kLeftUnchanged = "it was left unchanged";
// What a load that refuses a file did.
constexpr const char *kNothingLoaded = "nothing was loaded";
// The longest value text a refusal quotes.
constexpr Py_ssize_t kShownValueLength = 60;

bool is_true(const py::object &value) { return python::truth(value); }

// A value read from a file as a refusal quotes it: its JSON text, cut.
py::str shown_value(py::handle value) {
    py::str text = python::str(python::ns("json").attr("dumps")(value));
    if (python::len(text) <= kShownValueLength) return text;
    return python::join({python::substring(text, 0, kShownValueLength - 3), py::str("...")});
}

// Where a value stands in a file: "module_settings"[".fc"]["max_dendrites"].
py::str place(std::initializer_list<py::handle> keys) {
    py::list parts;
    bool first = true;
    for (py::handle key : keys) {
        py::str quoted = python::str(python::ns("json").attr("dumps")(key));
        parts.append(first ? quoted : python::join({py::str("["), quoted, py::str("]")}));
        first = false;
    }
    return py::str("").attr("join")(parts);
}

py::str must_be(const py::str &where, const char *expected, py::handle value) {
    return python::join(
        {where, py::str(" must be "), py::str(expected), py::str(", not "), shown_value(value)});
}

// One item's kind against the sample the run holds; the words for what it
// must be when it does not match (bool is tested before int: a bool is an
// int to the host).
const char *kind_refusal(py::handle value, py::handle sample, bool plural) {
    if (python::is_bool(sample))
        return python::is_bool(value) ? nullptr : (plural ? "true/false values" : "true or false");
    if (python::is_int(sample))
        return python::is_int(value) ? nullptr : (plural ? "whole numbers" : "a whole number");
    if (python::is_float(sample))
        return python::is_int(value) || python::is_float(value) ? nullptr : (plural ? "numbers" : "a number");
    if (python::is_str(sample)) return python::is_str(value) ? nullptr : (plural ? "strings" : "a string");
    return nullptr;
}

}  // namespace

py::object file_layer() { return py::module_::import("ramulatedai._files"); }

py::str named_file(py::handle path) { return python::str(file_layer().attr("quoted_name")(path)); }

std::optional<std::string> override_value_refusal(py::handle setting_name, py::handle value) {
    int customizable =
        PySequence_Contains(python::ns("CUSTOMIZABLE_SETTING_NAMES").ptr(), setting_name.ptr());
    if (customizable < 0) throw py::error_already_set();
    // A name the toolkit does not let a module override is its business,
    // kept as it was saved.
    if (customizable == 0) return std::nullopt;
    py::object name = py::reinterpret_borrow<py::object>(setting_name);
    py::object options = get_enum_options(name);
    if (!python::is_none(options)) {
        // A forward function is saved by its name.
        bool known = !python::is_bool(value) &&
                     (!python::text_is(name, "nrv_forward_function") || python::is_str(value)) &&
                     PySequence_Contains(options.ptr(), value.ptr()) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (known) return std::nullopt;
        py::list shown;
        for (py::handle option : options) shown.append(python::str(option));
        return "one of " + py::str(", ").attr("join")(shown).cast<std::string>();
    }
    py::object sample = get_global_setting_value(name);
    if (python::is_list(sample)) {
        if (!python::is_list(value)) return std::string("a list");
        if (python::len(sample) == 0) return std::nullopt;
        py::object first = sample[py::int_(0)];
        for (py::handle each : value) {
            if (const char *items = kind_refusal(each, first, true)) return std::string("a list of ") + items;
        }
        return std::nullopt;
    }
    // The text shown for a setting that cannot be read tells no kind.
    if (python::is_str(sample) && sample.equal(unavailable_text())) return std::nullopt;
    if (const char *expected = kind_refusal(value, sample, false)) return std::string(expected);
    return std::nullopt;
}

std::optional<py::str> module_settings_refusal(py::handle document) {
    py::str key("module_settings");
    PyObject *found = PyDict_GetItemWithError(document.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    py::object saved = py::reinterpret_borrow<py::object>(found);
    if (!PyDict_Check(saved.ptr()))
        return must_be(place({key}),
                       "an object of scopes (module ids and type names, each with its settings)", saved);
    for (auto [scope_key, values] : py::reinterpret_borrow<py::dict>(saved)) {
        if (!PyDict_Check(values.ptr()))
            return must_be(place({key, scope_key}), "an object of settings", values);
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(values)) {
            if (auto expected = override_value_refusal(name, value))
                return must_be(place({key, scope_key, name}), expected->c_str(), value);
        }
    }
    return std::nullopt;
}

py::dict saved_module_settings(py::handle path, py::handle document, const char *outcome) {
    if (auto refusal = module_settings_refusal(document))
        python::raise(PyExc_ValueError, python::join({named_file(path), py::str(": "), *refusal,
                                                      py::str("; "), py::str(outcome)})
                                            .cast<std::string>());
    py::object saved = document.attr("get")("module_settings");
    return python::is_none(saved) ? py::dict() : py::reinterpret_borrow<py::dict>(saved);
}

py::object load_existing_module_settings() {
    py::object config_file = python::nvc().attr("get_config_file")();
    py::object run_config = python::nvc().attr("get_run_config_path")();
    py::object files = file_layer();
    py::str nothing_loaded(kNothingLoaded);
    py::dict result;
    for (const py::object &source : {config_file, run_config}) {
        if (!is_true(source)) continue;
        // A file that cannot be read, or whose settings are of the wrong
        // shape, is refused before the run begins: a save would have to
        // replace what it could not read.
        py::object document = files.attr("read_object")(source, nothing_loaded);
        if (python::is_none(document)) continue;
        for (auto [scope_key, values] : saved_module_settings(source, document, kNothingLoaded)) {
            PyObject *copy = PyDict_Copy(values.ptr());
            if (copy == nullptr) throw py::error_already_set();
            result[scope_key] = py::reinterpret_steal<py::object>(copy);
        }
    }
    return std::move(result);
}

py::list save_destinations(bool overwrite_config_file) {
    py::list destinations;
    py::object run_config = python::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) destinations.append(run_config);
    if (overwrite_config_file) {
        py::object config_file = python::nvc().attr("get_config_file")();
        if (is_true(config_file) && !(is_true(run_config) && same_file(config_file, run_config)))
            destinations.append(config_file);
    }
    return destinations;
}

bool same_file(py::handle a, py::handle b) { return python::truth(file_layer().attr("same_file")(a, b)); }

bool config_file_is_run_config() {
    py::object config_file = python::nvc().attr("get_config_file")();
    py::object run_config = python::nvc().attr("get_run_config_path")();
    if (!is_true(config_file) || !is_true(run_config)) return false;
    return same_file(config_file, run_config);
}

namespace {

// Whether a JSON writer would write the two values alike: of one kind and
// equal, lists and objects item by item (so True is not 1, nor 1 1.0).
bool same_json_value(py::handle a, py::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    python::RecursionGuard guard(" while comparing setting values");
    if (PyList_Check(a.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(a.ptr());
        if (n != PyList_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!same_json_value(PyList_GET_ITEM(a.ptr(), i), PyList_GET_ITEM(b.ptr(), i))) return false;
        }
        return true;
    }
    if (PyDict_Check(a.ptr())) {
        if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(a.ptr(), &at, &key, &value)) {
            PyObject *other = PyDict_GetItemWithError(b.ptr(), key);
            if (other == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_json_value(value, other)) return false;
        }
        return true;
    }
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Merge this run's per-module settings into one scope's saved settings;
// true when that changes them. A setting set in this run replaces the saved
// one in its place, or follows them; one put back is removed.
bool merge_scope(py::dict &scope, py::handle values, bool &removed) {
    bool changed = false;
    PyObject *name = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(values.ptr(), &at, &name, &value)) {
        PyObject *saved = PyDict_GetItemWithError(scope.ptr(), name);
        if (saved == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (is_from_run_settings(value)) {
            if (saved == nullptr) continue;
            if (PyDict_DelItem(scope.ptr(), name) != 0) throw py::error_already_set();
            removed = changed = true;
        } else if (saved == nullptr || !same_json_value(saved, value)) {
            if (PyDict_SetItem(scope.ptr(), name, value) != 0) throw py::error_already_set();
            changed = true;
        }
    }
    return changed;
}

// The document that the file layer read, or a new one where there was no file.
py::dict as_document(const py::object &read) {
    if (python::is_none(read)) return py::dict();
    if (!PyDict_Check(read.ptr())) python::raise(PyExc_TypeError, "a configuration document must be a dict");
    return py::reinterpret_borrow<py::dict>(read);
}

}  // namespace

bool merge_module_settings(py::dict &document, py::handle module_settings_overrides) {
    py::str key("module_settings");
    PyObject *saved = PyDict_GetItemWithError(document.ptr(), key.ptr());
    if (saved == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::dict merged = saved && PyDict_Check(saved) ? py::reinterpret_borrow<py::dict>(saved) : py::dict();
    bool changed = false;
    for (py::handle scope_key : module_settings_overrides) {
        py::object values = python::item(module_settings_overrides, scope_key);
        if (!PyDict_Check(values.ptr())) {
            // Any other mapping, taken as a dict of its items.
            py::dict copy;
            if (PyDict_Merge(copy.ptr(), values.ptr(), 1) != 0) throw py::error_already_set();
            values = copy;
        }
        PyObject *existing = PyDict_GetItemWithError(merged.ptr(), scope_key.ptr());
        if (existing == nullptr && PyErr_Occurred()) throw py::error_already_set();
        bool was_object = existing && PyDict_Check(existing);
        py::dict scope = was_object ? py::reinterpret_borrow<py::dict>(existing) : py::dict();
        bool removed = false;
        if (!merge_scope(scope, values, removed)) continue;
        changed = true;
        if (removed && python::len(scope) == 0) {
            // A scope whose last setting was put back goes with it.
            if (PyDict_DelItem(merged.ptr(), scope_key.ptr()) != 0) throw py::error_already_set();
        } else if (!was_object) {
            merged[scope_key] = scope;
        }
    }
    if (changed) document[key] = merged;
    return changed;
}

py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file) {
    if (!python::truth(module_settings_overrides)) return py::none();

    py::object files = file_layer();
    py::str left_unchanged(kLeftUnchanged);
    for (py::handle destination : save_destinations(python::truth(overwrite_config_file))) {
        // Read, merged and written as one step: another program's save in
        // between would be written over.
        py::cpp_function merge([&](py::object read) -> py::object {
            // Saved settings of the wrong shape are refused, not replaced.
            if (!python::is_none(read)) saved_module_settings(destination, read, kLeftUnchanged);
            py::dict document = as_document(read);
            // No file is made for settings that were only put back.
            bool changed = merge_module_settings(document, module_settings_overrides);
            if (!changed && python::is_none(read)) return py::none();
            return std::move(document);
        });
        // A JSON document that is no object has no settings to merge into:
        // the host's AttributeError, as a look-up of its key would give.
        files.attr("update_json")(destination, merge, left_unchanged, py::handle(PyExc_AttributeError));
    }
    return py::none();
}

bool merge_would_change(py::handle path, py::handle module_settings_overrides) {
    try {
        py::object read = file_layer().attr("read_object")(path, py::str(kLeftUnchanged));
        py::dict document = as_document(read);
        return merge_module_settings(document, module_settings_overrides);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

py::object _config_target_path() {
    py::object config_file = python::nvc().attr("get_config_file")();
    if (is_true(config_file)) return config_file;
    py::object run_config = python::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) {
        try {
            return python::ns("os").attr("path").attr("relpath")(run_config,
                                                                 python::ns("os").attr("getcwd")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return run_config;
        }
    }
    py::object save_name = python::nvc().attr("get_save_name")();
    py::str name = is_true(save_name) ? python::str(save_name) : py::str("NRV");
    return name + py::str("/") + name + py::str("_config.json");
}

}  // namespace rai::cfg
