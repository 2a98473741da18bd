// Keys of the help, legend, quit and type-rules overlays, and the global keys.
// The entry points are declared in run_state.h; this header names the file.
#pragma once

#include "run_state.h"
