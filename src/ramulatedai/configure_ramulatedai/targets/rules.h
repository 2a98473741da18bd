// The selection lists of the configuration object (module ids and type names
// to ramulate or to track) and the rule edits made on them.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object dedupe_list(py::object values);
py::object normalize_selection_conflicts();
py::object get_id_mode(py::object module_id);
py::object get_name_mode(py::object module_type_name);
py::object set_module_id_mode(py::object module_id, py::object mode);
py::object set_module_name_mode(py::object module_type_name, py::object mode);
py::object clear_module_mode(py::object entry);
// clear_module_mode for an entry's id and type name.
py::object clear_module_rule(py::handle module_id, py::handle type_name);

// What setting a rule did: set it (replacing one of the other mode), took it
// off (it was set already), or nothing (the mode is no mode).
enum class RuleChange { set, taken_off, none };
// set_module_id_mode and set_module_name_mode, telling what they did.
RuleChange change_id_rule(py::handle module_id, py::handle mode);
RuleChange change_type_rule(py::handle module_type_name, py::handle mode);

// One of the four selection lists, read from (or written to) the
// configuration object, reached anew at each call.
py::object read_selection(const char *getter);
void write_selection(const char *setter, py::handle values);

// A new list of the values of `values` that are not equal to `value`.
py::list without_value(py::handle values, py::handle value);

// An explicit mode as the look-ups find it.
enum class Mode : unsigned char { none, ramulated, tracked };

// The rule of both look-ups: a value in the ramulate list is ramulated,
// else one in the track list is tracked. The track test runs only when the
// ramulate test found nothing.
template <class InRamulate, class InTrack>
Mode pick_mode(InRamulate &&in_ramulate, InTrack &&in_track) {
    if (in_ramulate()) return Mode::ramulated;
    if (in_track()) return Mode::tracked;
    return Mode::none;
}

// The mode's text as the look-ups return it: the interned "ramulated" or
// "tracked" (borrowed, alive for the process), or None.
PyObject *mode_text(Mode mode);

// The four selection lists as normalisation wrote them, which is what the
// getters return until the next edit.
struct Selection {
    py::list ids_ramulate, ids_track, names_ramulate, names_track;
};
// normalize_selection_conflicts, returning the lists it handed the setters.
Selection normalized_selection();

// The list getters and setters by name.
inline constexpr const char *kGetIdsRamulate = "get_module_ids_to_ramulate";
inline constexpr const char *kGetIdsTrack = "get_module_ids_to_track";
inline constexpr const char *kGetNamesRamulate = "get_module_names_to_ramulate";
inline constexpr const char *kGetNamesTrack = "get_module_names_to_track";
inline constexpr const char *kSetIdsRamulate = "set_module_ids_to_ramulate";
inline constexpr const char *kSetIdsTrack = "set_module_ids_to_track";
inline constexpr const char *kSetNamesRamulate = "set_module_names_to_ramulate";
inline constexpr const char *kSetNamesTrack = "set_module_names_to_track";

}  // namespace rai::cfg
