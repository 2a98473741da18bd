// What torch keeps per thread, as far as a layer's worker must know it.
//
// A worker starts without the caller's per-thread state of torch. Where
// that state can be set on another thread (gradient and inference mode,
// autocast on the CPU and on CUDA, the current CUDA device and stream), it
// is read from the caller and set on the worker for each layer, as torch's
// own parallel apply does. Other per-thread state cannot be carried into
// another thread exactly; while the caller holds any of it, the layers are
// evaluated on the caller's own thread.
#pragma once

#include <optional>
#include <vector>

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// The torch module, as imported by the host.
py::object torch_module();

// The caller's state that a worker takes over.
struct CallerState {
    bool grad_enabled = true;
    bool inference = false;
    // Autocast: each device type it is on for ("cpu", "cuda") with its
    // dtype, and whether it caches casts.
    std::vector<std::pair<const char *, py::object>> autocast;
    bool autocast_cache = true;
    // The current CUDA device and stream, where they are not the ones a
    // new thread starts on (device 0, its default stream); else none.
    py::object cuda_device;
    py::object cuda_stream;
};

// The calling thread's state for the workers, or nothing where it holds
// torch state that a worker cannot take over (see torch_state.cpp for the
// list), besides the torch-function state below: the caller asks
// torch_functions_watched() first and comes here only when it is false.
std::optional<CallerState> state_for_workers();

// Sets the caller's state on the current thread for its lifetime: leave()
// undoes it and passes on an error of undoing it; on the way out of a failed
// layer it is undone quietly.
class InCallerState {
  public:
    explicit InCallerState(const CallerState &state);
    void leave();
    ~InCallerState();
    InCallerState(const InCallerState &) = delete;
    InCallerState &operator=(const InCallerState &) = delete;

  private:
    void enter(py::object context);
    std::vector<py::object> entered_;  // left in the reverse order
};

// Whether a torch-function mode is active, or torch functions are switched
// off, on the calling thread: then a tensor method called from here is seen
// by the mode. Part of the state above, asked first and on its own; a torch
// without these accessors counts as having it.
bool torch_functions_watched();

}  // namespace rai::clean
