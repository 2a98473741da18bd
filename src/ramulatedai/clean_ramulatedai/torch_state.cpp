#include "torch_state.h"

#include "members.h"

namespace rai::clean {

namespace host = rai::host;

namespace {

// Whether the caller's current CUDA device or stream is not the one a new
// thread starts on. Each thread has its own: a new one starts on device 0
// and on each device's default stream, so under torch.cuda.set_device,
// torch.cuda.stream or a graph capture the layers' work in other threads
// would go to other streams than the caller's, with no ordering against
// them. Asked through torch.cuda's public functions, looked up at each call;
// while CUDA is not initialized, that is one call.
bool caller_cuda_stream_differs(py::handle torch) {
    py::object cuda = torch.attr("cuda");
    if (!host::truth(cuda.attr("is_initialized")())) return false;
    py::object device = cuda.attr("current_device")();
    if (!equal(device, py::int_(0))) return true;
    // Streams compare with ==, as torch's own stream objects do.
    return !equal(cuda.attr("current_stream")(), cuda.attr("default_stream")(device));
}

}  // namespace

py::object torch_module() {
    PyObject *name = PyUnicode_FromString("torch");
    if (name == nullptr) throw py::error_already_set();
    PyObject *mod = PyImport_GetModule(name);
    Py_DECREF(name);
    if (mod != nullptr) return py::reinterpret_steal<py::object>(mod);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("torch");
}

CallerModes caller_modes() {
    py::object torch = torch_module();
    CallerModes modes;
    modes.grad_enabled = host::truth(torch.attr("is_grad_enabled")());
    modes.inference = host::truth(torch.attr("is_inference_mode_enabled")());
    return modes;
}

ModesOfCaller::ModesOfCaller(const CallerModes &modes) {
    py::object torch = torch_module();
    if (modes.inference) {
        py::object context = torch.attr("inference_mode")();
        context.attr("__enter__")();
        inference_context_ = std::move(context);
    }
    if (host::truth(torch.attr("is_grad_enabled")()) != modes.grad_enabled)
        torch.attr("set_grad_enabled")(modes.grad_enabled);
}

void ModesOfCaller::leave() {
    if (!inference_context_) return;
    py::object context = std::move(inference_context_);
    context.attr("__exit__")(py::none(), py::none(), py::none());
}

ModesOfCaller::~ModesOfCaller() {
    if (!inference_context_) return;
    // Left on the way out of a failed layer: the layer's own error is the
    // one that counts.
    PyObject *done =
        PyObject_CallMethod(inference_context_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
}

// Per-thread state of torch that a new thread starts without, each seen
// to change what a layer computes or records when lost: a trace (the layers'
// outputs would become constants of the traced graph), a function transform
// (grad, vmap, jvp, functionalize), autocast for any device type, a
// torch-function mode (torch.device as a context) or torch functions switched
// off, a dispatch mode (FlopCounterMode, fake tensors), saved-tensor hooks
// (checkpointing, save_on_cpu), the profiler, and a CUDA device or stream
// other than a new thread's. Each query is one call into torch's own
// thread-state accessors; all are asked at every call that would otherwise
// go to the workers. The torch-function mode is the caller's first
// question (torch_functions_watched), so it is not asked again here.
// A torch without one of these accessors (they are torch's own, and a later
// release may move one) cannot say that its thread holds none of that
// state: the layers then run on the caller's thread, which is always right.
bool caller_state_stays_on_its_thread() {
    try {
        py::object torch = torch_module();
        py::object state = torch.attr("_C");
        py::object autograd_state = state.attr("_autograd");
        return host::truth(torch.attr("jit").attr("is_tracing")()) ||
               host::truth(state.attr("_are_functorch_transforms_active")()) ||
               host::truth(state.attr("_is_any_autocast_enabled")()) ||
               host::truth(state.attr("_len_torch_dispatch_stack")()) ||
               !host::is_none(autograd_state.attr("_top_saved_tensors_default_hooks")(true)) ||
               host::truth(autograd_state.attr("_profiler_enabled")()) || caller_cuda_stream_differs(torch);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return true;
    }
}

bool torch_functions_watched() {
    try {
        py::object state = torch_module().attr("_C");
        return host::truth(state.attr("_len_torch_function_stack")()) ||
               !host::truth(state.attr("_is_torch_function_enabled")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return true;
    }
}

}  // namespace rai::clean
