#include "dispatch.h"

#include "../terminal/keys.h"
#include "run.h"

namespace rai::cfg {

namespace {

const char kEscape[] = "\x1b";

void open_save_overlay(RunState &state) {
    state.overlay = "save";
    state.save_selected_index = 0;
}

}  // namespace

void handle_static_overlay_key(RunState &state, const py::str &key) {
    const std::string &overlay = state.overlay;
    if (overlay == "help") {
        if (key_is(key, "?") || key_is(key, kEscape)) state.overlay.clear();
    } else if (overlay == "legend") {
        if (key_is(key, "h") || key_is(key, kEscape)) state.overlay.clear();
    } else if (overlay == "quit") {
        if (key_is(key, "y") || key_is(key, "Y"))
            state.quit_requested = true;
        else if (key_is(key, "n") || key_is(key, "N") || key_is(key, kEscape))
            state.overlay.clear();
    } else if (overlay == "typerules") {
        if (key_is(key, "y") || key_is(key, "Y") || key_is(key, kEscape))
            state.overlay.clear();
        else if (is_save_key(key))
            open_save_overlay(state);
    }
}

bool handle_global_key(RunState &state, const py::str &key) {
    if (key_is(key, "?")) {
        state.overlay = "help";
    } else if (key_is(key, "q")) {
        state.overlay = "quit";
    } else if (is_save_key(key)) {
        open_save_overlay(state);
    } else if (host::truth(is_tab_key(key))) {
        state.active_screen = state.active_screen == "targets" ? "run" : "targets";
        state.status_message = py::str("");
        state.describe_name = py::str("");
    } else {
        return false;
    }
    return true;
}

}  // namespace rai::cfg
