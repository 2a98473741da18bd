// Keys of the Targets screen. The entry point is declared in run_state.h.
#pragma once

#include "run_state.h"
