/*
 * Builds and serves the help record for settings. On first use, the JSON description file beside
 * the module is read and reshaped into six maps and lists: bucket texts, bucket order, setting
 * texts, setting labels, setting to bucket, and settings per bucket. The record is cached in the
 * namespace slot DESCRIPTION_CACHE. The getters go through load_description_data and map_get, so
 * they also accept a cache set by hand. They answer placeholder texts or the supporting label for
 * names the record lacks.
 */
#include "descriptions.h"

namespace rai::cfg {

namespace {

// Open the file at `path` as text with the module's `open` (the builtin
// unless the namespace rebinds it), parse it whole as one JSON document
// with the module's `json`, close it. Errors of the host propagate.
py::object read_json_document(py::handle path) {
    // The lookup returns a borrowed reference and sets no error when the name is absent.
    PyObject *bound = PyDict_GetItemString(python::namespace_slot(), "open");
    py::object open_fn =
        bound ? py::reinterpret_borrow<py::object>(bound) : py::module_::import("builtins").attr("open");
    py::object file = open_fn(path, "r");
    py::object document;
    try {
        document = python::ns("json").attr("load")(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();
    return document;
}

bool text_equals(py::handle text, const char *expected) {
    // A non-text value is simply unequal rather than an error.
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
}

// The help text stored for a bucket or setting described by an object: its
// "description" member as it stands, the empty text when it has none.
py::object description_of(const py::dict &value) {
    PyObject *text = PyDict_GetItemString(value.ptr(), "description");
    if (text == nullptr) return py::str("");
    return py::reinterpret_borrow<py::object>(text);
}

// The parsed document, or an empty object when the file is missing, cannot
// be read or decoded, or is not JSON. Only the Exception family is absorbed:
// an interrupt while reading reaches the caller and nothing is cached.
py::dict read_payload(py::handle path) {
    try {
        py::object payload = read_json_document(path);
        // A top-level JSON value that is not an object, such as a list, falls through to the empty
        // record.
        if (PyDict_Check(payload.ptr())) return py::reinterpret_borrow<py::dict>(payload);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::dict();
}

}  // namespace

py::object map_get(py::handle mapping, py::handle key, py::handle fallback) {
    // The fast path serves exact dicts only. A missing key returns the fallback without raising,
    // but an unhashable key raises.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

py::object _normalize_label(py::object label_text) {
    // A missing label arrives as None and is counted as supporting. For "  Impactful \n
    // Hyperparameters" the split and join give "impactful hyperparameters", which maps to
    // impactful.
    if (!PyUnicode_Check(label_text.ptr())) return python::ns("LABEL_SUPPORTING");
    // Split at runs of Unicode whitespace, rejoin with single spaces, lower-case.
    PyObject *pieces = PyUnicode_Split(label_text.ptr(), nullptr, -1);
    if (pieces == nullptr) throw py::error_already_set();
    py::object parts = py::reinterpret_steal<py::object>(pieces);
    PyObject *joined = PyUnicode_Join(py::str(" ").ptr(), parts.ptr());
    if (joined == nullptr) throw py::error_already_set();
    py::object compact = py::reinterpret_steal<py::object>(joined).attr("lower")();
    if (text_equals(compact, "impactful") || text_equals(compact, "impactful hyperparameters"))
        return python::ns("LABEL_IMPACTFUL");
    return python::ns("LABEL_SUPPORTING");
}

py::object load_description_data() {
    py::object cached = python::ns("DESCRIPTION_CACHE");
    // Once any non-None record is cached, the file is not read again for the life of the process.
    if (!python::is_none(cached)) return cached;

    py::object path_mod = python::ns("os").attr("path");
    py::object path = path_mod.attr("join")(path_mod.attr("dirname")(python::ns("__file__")),
                                            python::ns("DESCRIPTION_FILE_NAME"));
    // A missing or unreadable file gives an empty payload. That yields a record of empty maps,
    // which is still cached, so a file added later is not seen.
    py::dict payload = read_payload(path);

    py::dict buckets, settings, setting_labels, setting_to_bucket, settings_by_bucket;
    py::list bucket_order;
    py::object supporting = python::ns("LABEL_SUPPORTING");

    PyObject *bucket_map = PyDict_GetItemString(payload.ptr(), "buckets");
    if (bucket_map != nullptr && PyDict_Check(bucket_map)) {
        // Dict iteration keeps file order, so bucket_order follows the document.
        for (auto [bucket_name, bucket_value] : py::reinterpret_borrow<py::dict>(bucket_map)) {
            // Every bucket name is listed in order, even one whose value is neither text nor
            // object. Such a bucket gets no description and no settings list.
            bucket_order.append(bucket_name);
            // A bucket given as plain text is its own description. The continue skips the
            // settings-per-bucket entry.
            if (PyUnicode_Check(bucket_value.ptr())) {
                buckets[bucket_name] = bucket_value;
                continue;
            }
            if (!PyDict_Check(bucket_value.ptr())) continue;
            auto bucket = py::reinterpret_borrow<py::dict>(bucket_value);
            buckets[bucket_name] = description_of(bucket);
            py::list names;
            PyObject *listed = PyDict_GetItemString(bucket.ptr(), "settings");
            if (listed != nullptr && PyDict_Check(listed)) {
                // A setting listed under two buckets ends mapped to the later bucket, with the
                // later text and label.
                for (auto [setting_name, setting_value] : py::reinterpret_borrow<py::dict>(listed)) {
                    names.append(setting_name);
                    setting_to_bucket[setting_name] = bucket_name;
                    // Any setting value that is neither object nor text is still listed under its
                    // bucket, but it gets no description or label.
                    if (PyDict_Check(setting_value.ptr())) {
                        auto setting = py::reinterpret_borrow<py::dict>(setting_value);
                        settings[setting_name] = description_of(setting);
                        PyObject *label = PyDict_GetItemString(setting.ptr(), "label");
                        setting_labels[setting_name] = _normalize_label(
                            label ? py::reinterpret_borrow<py::object>(label) : py::object(py::none()));
                    } else if (PyUnicode_Check(setting_value.ptr())) {
                        settings[setting_name] = setting_value;
                        setting_labels[setting_name] = supporting;
                    }
                }
            }
            // Every object bucket gets an entry here, an empty list when it has no "settings"
            // object.
            settings_by_bucket[bucket_name] = names;
        }
    }

    py::dict record;
    record["buckets"] = buckets;
    record["bucket_order"] = bucket_order;
    record["settings"] = settings;
    record["setting_labels"] = setting_labels;
    record["setting_to_bucket"] = setting_to_bucket;
    record["settings_by_bucket"] = settings_by_bucket;
    // The record is cached before it is returned, so later calls share this same dict.
    python::ns_set("DESCRIPTION_CACHE", record);
    return std::move(record);
}

py::object get_setting_label(py::object setting_name) {
    // Stored labels pass through _normalize_label again, so a record shaped by hand still yields
    // one of the two label constants.
    py::object labels = map_get(load_description_data(), py::str("setting_labels"), py::dict());
    // Containment on a mapping tests its keys.
    int found = PySequence_Contains(labels.ptr(), setting_name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return _normalize_label(labels[setting_name]);
    return python::ns("LABEL_SUPPORTING");
}

py::object get_setting_description(py::object setting_name) {
    py::object texts = map_get(load_description_data(), py::str("settings"), py::dict());
    int found = PySequence_Contains(texts.ptr(), setting_name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return texts[setting_name];
    // For an unknown name lr this gives "No description available for lr.".
    return py::str("No description available for ") + python::str(setting_name) + py::str(".");
}

py::object get_bucket_description(py::object bucket_name) {
    py::object texts = map_get(load_description_data(), py::str("buckets"), py::dict());
    int found = PySequence_Contains(texts.ptr(), bucket_name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return texts[bucket_name];
    return py::str("No description available.");
}

}  // namespace rai::cfg
