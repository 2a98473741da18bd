// Keys of the Run settings screen: cursor moves with divider skipping,
// bucket expansion, descriptions, and Enter on a run-wide setting.
// The entry point, handle_run_settings_key, is declared in run_state.h.
#pragma once

#include "run_state.h"
