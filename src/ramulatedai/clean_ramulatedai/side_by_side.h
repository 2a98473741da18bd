// When a converted layer's modules run side by side, with threading on.
//
// Running them on workers pays only where each module has enough work for a
// core of its own: a worker's module takes the GIL for its Python part, and
// its torch operations spread over torch's own intra-op threads. Elsewhere
// the modules run on the caller's thread, one after the other, with the
// same result. They run side by side when all of these hold:
// - the layer has at least two modules;
// - every module's intra-op threads fit on a core of their own: torch's
//   intra-op thread count times the number of modules is at most the number
//   of cores the process may run on;
// - the largest tensor among the call's inputs has at least
//   kSideBySideElements elements, and every tensor among them is on the CPU:
//   an accelerator's work goes to the caller's one stream whichever thread
//   queues it, so running the layers side by side there cannot pay;
// - the caller's thread holds no torch state that a worker could not take
//   over (torch_state.h).
#pragma once

#include <optional>

#include "inputs.h"
#include "torch_state.h"

namespace rai::clean {

#define RAI_SIDE_BY_SIDE_ELEMENTS 16384
#define RAI_TEXT_OF(value) #value
#define RAI_TEXT(value) RAI_TEXT_OF(value)

constexpr long long kSideBySideElements = RAI_SIDE_BY_SIDE_ELEMENTS;

// The caller's state for the workers where the modules run side by side;
// nothing where they run on the caller's thread.
std::optional<CallerState> runs_side_by_side(Py_ssize_t modules, const Inputs &inputs);

}  // namespace rai::clean
