// Keys of the Overrides overlay: per-module values of the customizable
// settings, stored in the run's overrides under the open scope's key.
// The entry point, handle_overrides_key, is declared in run_state.h.
#pragma once

#include "run_state.h"
