/*
 * Builds the flat list of row dicts for the Run settings screen from the description data's bucket
 * order. Each bucket that has settings other than runtime-only ones gets a row with their count.
 * An expanded bucket is followed by a row per setting, holding its current value from a single
 * get_all_global_parameters read. Settings labelled impactful come first, then the rest, with a
 * divider row between the two groups only when both have members.
 */
#include "rows.h"

#include <vector>

#include "descriptions.h"
#include "values.h"

namespace rai::cfg {

py::object build_run_items(py::object expanded_buckets) {
    py::dict values = get_all_global_parameters();
    py::object data = load_description_data();
    // Missing keys default to empty containers, so description data without them gives an empty
    // list.
    py::object order = map_get(data, py::str("bucket_order"), py::list());
    py::object by_bucket = map_get(data, py::str("settings_by_bucket"), py::dict());
    py::object runtime_only = python::ns("RUNTIME_ONLY_CONFIG_KEYS");
    py::object impactful = python::ns("LABEL_IMPACTFUL");
    py::str unavailable = unavailable_text();
    py::list empty;
    py::list rows;

    for (py::handle bucket : order) {
        std::vector<py::object> names;
        for (py::handle name : map_get(by_bucket, bucket, empty)) {
            int skip = PySequence_Contains(runtime_only.ptr(), name.ptr());
            // A negative result means the membership test itself raised.
            if (skip < 0) throw py::error_already_set();
            if (skip == 0) names.push_back(py::reinterpret_borrow<py::object>(name));
        }
        // A bucket holding only runtime-only settings gets no row at all.
        if (names.empty()) continue;

        // A bucket missing from expanded_buckets is shown collapsed; its row still carries the
        // count.
        py::object flag = map_get(expanded_buckets, bucket, py::bool_(false));
        py::dict bucket_row;
        bucket_row["type"] = "bucket";
        bucket_row["bucket"] = bucket;
        bucket_row["is_expanded"] = flag;
        bucket_row["count"] = py::int_(names.size());
        rows.append(bucket_row);
        if (!python::truth(flag)) continue;

        auto setting_item = [&](const py::object &setting_name) {
            PyObject *value = PyDict_GetItemWithError(values.ptr(), setting_name.ptr());
            // A null result with no pending error is just an absent key, shown as the unavailable
            // text.
            if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
            py::dict row;
            row["type"] = "setting";
            row["bucket"] = bucket;
            row["name"] = setting_name;
            row["value"] = value ? py::reinterpret_borrow<py::object>(value) : py::object(unavailable);
            return row;
        };

        std::vector<py::object> first_tier, second_tier;
        for (const py::object &name : names) {
            // Each tier keeps the description order. For example, names [a, b, c] with only b
            // impactful give rows b, divider, a, c.
            int equal = PyObject_RichCompareBool(get_setting_label(name).ptr(), impactful.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            (equal == 1 ? first_tier : second_tier).push_back(name);
        }
        for (const py::object &name : first_tier) rows.append(setting_item(name));
        if (!first_tier.empty() && !second_tier.empty()) {
            py::dict divider;
            divider["type"] = "divider";
            divider["bucket"] = bucket;
            rows.append(divider);
        }
        for (const py::object &name : second_tier) rows.append(setting_item(name));
    }
    return std::move(rows);
}

}  // namespace rai::cfg
