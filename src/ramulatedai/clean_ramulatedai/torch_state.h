// What torch keeps per thread, as far as a layer's worker must know it.
//
// Gradient and inference mode are per thread, and a worker starts without
// the caller's: they are read from the caller and set on the worker for
// each layer. Other per-thread state of torch cannot be carried into
// another thread exactly; while the caller holds any of it, the layers are
// evaluated on the caller's own thread.
#pragma once

#include "../_py/py.h"

namespace rai::clean {

namespace py = pybind11;

// The torch module, as imported by the host.
py::object torch_module();

struct CallerModes {
    bool grad_enabled = true;
    bool inference = false;
};

CallerModes caller_modes();

// Sets the caller's modes on the current thread; inference mode, entered
// here, is left by leave() (which passes on an error of leaving) or, on the
// way out of a failed layer, quietly.
class ModesOfCaller {
  public:
    explicit ModesOfCaller(const CallerModes &modes);
    void leave();
    ~ModesOfCaller();
    ModesOfCaller(const ModesOfCaller &) = delete;
    ModesOfCaller &operator=(const ModesOfCaller &) = delete;

  private:
    py::object inference_context_;
};

// Whether the calling thread holds torch state that another thread would
// not have (see torch_state.cpp for the list), besides the torch-function
// state below: the caller asks torch_functions_watched() first and comes
// here only when it is false.
bool caller_state_stays_on_its_thread();

// Whether a torch-function mode is active, or torch functions are switched
// off, on the calling thread: then a tensor method called from here is seen
// by the mode. Part of the state above, asked first and on its own; a torch
// without these accessors counts as having it.
bool torch_functions_watched();

}  // namespace rai::clean
