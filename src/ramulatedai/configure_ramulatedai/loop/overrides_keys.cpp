/*
 * Handles keys on the Overrides overlay. The cursor walks CUSTOMIZABLE_SETTING_NAMES, and Enter
 * acts on the pointed setting according to the type of the value it shows. Backspace or Delete
 * puts back the scope's value from existing_module_settings. A change written straight into the
 * overrides first takes the scope's override before it and passes that to record_override. List
 * and number values instead open an inline editor, and watch_editor is given the value the edit
 * starts from.
 */
#include "overrides_keys.h"

#include "../settings/enums.h"
#include "../settings/overrides.h"
#include "../settings/values.h"
#include "../terminal/keys.h"
#include "dispatch.h"
#include "history.h"
#include "list_editor.h"
#include "scalar_editor.h"

namespace rai::cfg {

namespace {

// Position of `current` among the enum options, -1 when it is none of
// them. The forward function is matched by its name, as the run-wide cycle
// does: its run-wide value is the function itself, an override holds the
// name.
Py_ssize_t option_index(py::handle name, py::handle options, py::handle current) {
    // Borrowed, so the caller keeps its reference; wanted may then be replaced by the function's
    // name.
    py::object wanted = py::reinterpret_borrow<py::object>(current);
    if (python::text_is(name, "nrv_forward_function") && !python::is_str(current)) {
        auto function_name = python::getattr_opt(current, "__name__");
        // A function without __name__ gives None, which matches no option unless None is one of
        // them.
        wanted = function_name ? *function_name : py::none();
    }
    try {
        // list.index raises ValueError for a value that is absent, which maps to -1; any other
        // error goes on.
        return py::cast<Py_ssize_t>(options.attr("index")(wanted));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return -1;
    }
}

void edit_pointed_row(RunState &state, py::handle name) {
    py::object scope_key = state.overrides_scope["scope_key"];
    py::dict &overrides = state.module_settings_overrides;
    py::object scoped = get_scope_values(scope_key, overrides, state.existing_module_settings);
    py::object setting = py::reinterpret_borrow<py::object>(name);
    // The value the row shows: the scope's own, else the run-wide one.
    py::object current =
        scoped.contains(setting) ? py::object(scoped[setting]) : get_global_setting_value(setting);

    const HeldValue before = scoped_override(overrides, scope_key, setting);
    // A bool is tested before enum options and numbers, so a bool value is toggled whatever else
    // the setting has.
    if (python::is_bool(current)) {
        set_module_scoped_value(overrides, scope_key, setting, py::bool_(!python::truth(current)));
        record_override(state, scope_key, setting, before);
    } else if (!python::is_none(get_enum_options(setting))) {
        py::object options = get_enum_options(setting);
        Py_ssize_t index = option_index(setting, options, current);
        Py_ssize_t count = python::len(options);
        // For an unknown value, index -1 gives (0 % 3 + 3) % 3 = 0, the first option; for the last
        // of 3 options, index 2 wraps to 0.
        Py_ssize_t next = ((index + 1) % count + count) % count;
        set_module_scoped_value(overrides, scope_key, setting, options[py::int_(next)]);
        record_override(state, scope_key, setting, before);
    } else if (python::is_list(current)) {
        // List and number edits are not recorded here; watch_editor receives the starting value
        // instead.
        state.list_editor_state = _new_list_editor(setting, current, scope_key);
        watch_editor(state, scope_key, setting, current);
    } else if (python::is_int(current) || python::is_float(current)) {
        state.scalar_editor_state = _new_scalar_editor(setting, current, scope_key);
        watch_editor(state, scope_key, setting, current);
    } else {
        state.status_message = python::join({python::str(setting), py::str(" cannot be edited here.")});
    }
}

}  // namespace

void handle_overrides_key(RunState &state, const py::str &key) {
    py::object names = python::ns("CUSTOMIZABLE_SETTING_NAMES");
    Py_ssize_t count = python::len(names);
    auto move = [&](Py_ssize_t delta) {
        // Any cursor move hides the description, because it named the row that was left.
        state.overrides_selected_index = move_cursor(state.overrides_selected_index, delta, count);
        state.describe_name = py::str("");
    };

    if (python::text_is(key, "\x1b") || python::text_is(key, "x")) {
        state.overlay = Overlay::none;
        state.describe_name = py::str("");
    } else if (const Py_ssize_t step = scroll_step(state.overlay_page, key); step != 0) {
        move(step);
    } else if (python::text_is(key, "h") && count > 0) {
        py::object name = names[py::int_(state.overrides_selected_index)];
        // h toggles: pressed again on the row already described, it hides the description.
        state.describe_name = state.describe_name.equal(name) ? py::str("") : python::str(name);
    } else if (key_is(is_enter_key, key) && count > 0) {
        edit_pointed_row(state, py::object(names[py::int_(state.overrides_selected_index)]));
    } else if ((python::text_is(key, "\x7f") || key_is(is_delete_key, key)) && count > 0) {
        py::object scope_key = state.overrides_scope["scope_key"];
        py::object name = names[py::int_(state.overrides_selected_index)];
        // The override is taken before put_back so that record_override can undo the deletion.
        const HeldValue before = scoped_override(state.module_settings_overrides, scope_key, name);
        put_back_scoped_value(state.module_settings_overrides, scope_key, name,
                              state.existing_module_settings);
        record_override(state, scope_key, name, before);
    }
}

}  // namespace rai::cfg
