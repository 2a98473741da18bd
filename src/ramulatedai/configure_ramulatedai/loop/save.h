// The save step: keys of the save overlay and the persisting of the
// configuration. The entry points are declared in run_state.h.
#pragma once

#include "run_state.h"
