#include "store.h"

namespace rai::cfg {

namespace {

// What a merge that refuses a destination did to it.
constexpr const char *kLeftUnchanged = "it was left unchanged";

py::object os_path() { return host::ns("os").attr("path"); }

bool is_true(const py::object &value) { return host::truth(value); }

}  // namespace

py::object file_layer() { return py::module_::import("ramulatedai._files"); }

py::str named_file(py::handle path) { return host::str(file_layer().attr("named")(path)); }

py::object load_existing_module_settings() {
    py::object config_file = host::nvc().attr("get_config_file")();
    py::object run_config = host::nvc().attr("get_run_config_path")();
    py::dict result;
    for (const py::object &source : {config_file, run_config}) {
        if (!is_true(source)) continue;
        try {
            // A source that cannot be read as a JSON object holds no saved
            // settings; one that is no regular file is not opened.
            py::object document = file_layer().attr("read_object")(source, py::str(""));
            if (host::is_none(document)) continue;
            py::object saved = document.attr("get")("module_settings", py::dict());
            if (!PyDict_Check(saved.ptr())) continue;
            for (auto [scope_key, values] : py::reinterpret_borrow<py::dict>(saved)) {
                if (!PyDict_Check(values.ptr())) continue;
                PyObject *copy = PyDict_Copy(values.ptr());
                if (copy == nullptr) throw py::error_already_set();
                result[scope_key] = py::reinterpret_steal<py::object>(copy);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return std::move(result);
}

py::list save_destinations(bool overwrite_config_file) {
    py::list destinations;
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) destinations.append(run_config);
    if (overwrite_config_file) {
        py::object config_file = host::nvc().attr("get_config_file")();
        if (is_true(config_file)) {
            int present = PySequence_Contains(destinations.ptr(), config_file.ptr());
            if (present < 0) throw py::error_already_set();
            if (present == 0) destinations.append(config_file);
        }
    }
    return destinations;
}

bool config_file_is_run_config() {
    py::object config_file = host::nvc().attr("get_config_file")();
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (!is_true(config_file) || !is_true(run_config)) return false;
    py::object paths = os_path();
    auto resolved = [&](const py::object &path) {
        return paths.attr("realpath")(paths.attr("expanduser")(path));
    };
    return resolved(config_file).equal(resolved(run_config));
}

py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file) {
    if (!host::truth(module_settings_overrides)) return py::none();

    py::object files = file_layer();
    py::str left_unchanged(kLeftUnchanged);
    for (py::handle destination : save_destinations(host::truth(overwrite_config_file))) {
        // A JSON document that is no object has no settings to merge into:
        // the host's AttributeError, as a look-up of its key would give.
        py::object document =
            files.attr("read_object")(destination, left_unchanged, py::handle(PyExc_AttributeError));
        if (host::is_none(document)) document = py::dict();
        py::object saved = document.attr("get")("module_settings", py::dict());
        py::dict merged = PyDict_Check(saved.ptr()) ? py::reinterpret_borrow<py::dict>(saved) : py::dict();
        for (py::handle scope_key : module_settings_overrides) {
            PyObject *existing = PyDict_GetItemWithError(merged.ptr(), scope_key.ptr());
            if (existing == nullptr && PyErr_Occurred()) throw py::error_already_set();
            py::dict scope =
                existing && PyDict_Check(existing) ? py::reinterpret_borrow<py::dict>(existing) : py::dict();
            if (PyDict_Merge(scope.ptr(), py::object(module_settings_overrides[scope_key]).ptr(), 1) != 0)
                throw py::error_already_set();
            merged[scope_key] = scope;
        }
        document[py::str("module_settings")] = merged;
        files.attr("write_json")(destination, document, left_unchanged);
    }
    return py::none();
}

py::object _config_target_path() {
    py::object config_file = host::nvc().attr("get_config_file")();
    if (is_true(config_file)) return config_file;
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) {
        try {
            return os_path().attr("relpath")(run_config, host::ns("os").attr("getcwd")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return run_config;
        }
    }
    py::object save_name = host::nvc().attr("get_save_name")();
    py::str name = is_true(save_name) ? host::str(save_name) : py::str("NRV");
    return name + py::str("/") + name + py::str("_config.json");
}

}  // namespace rai::cfg
