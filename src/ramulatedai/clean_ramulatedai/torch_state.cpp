#include "torch_state.h"

#include <cstring>

#include "members.h"

namespace rai::clean {

namespace python = rai::python;
using namespace pybind11::literals;

namespace {

// The caller's CUDA device and stream, where they are not the ones a new
// thread starts on (device 0 and each device's default stream): under
// torch.cuda.set_device, torch.cuda.stream or a graph capture, the layers'
// CUDA work on a worker must go to the caller's stream, as it would on the
// caller's thread. Asked through torch.cuda's public functions, looked up
// at each call; while CUDA is not initialized, that is one call.
void take_cuda_place(py::handle torch, CallerState &state) {
    py::object cuda = torch.attr("cuda");
    if (!python::truth(cuda.attr("is_initialized")())) return;
    py::object device = cuda.attr("current_device")();
    py::object stream = cuda.attr("current_stream")();
    // Streams compare with ==, as torch's own stream objects do.
    if (equal(device, py::int_(0)) && equal(stream, cuda.attr("default_stream")(device))) return;
    state.cuda_device = std::move(device);
    state.cuda_stream = std::move(stream);
}

// The device type of an autocast dispatch key a worker can take over.
const char *carried_autocast_device(const std::string &key) {
    if (key == "AutocastCPU") return "cpu";
    if (key == "AutocastCUDA") return "cuda";
    return nullptr;
}

// This torch's autocast dispatch keys, each with the device type a worker
// takes it over for (none for a type it cannot). The dispatcher's enum does
// not change while the process runs: it is read at the first forward under
// autocast, and every later one asks only these keys instead of going
// through the enum's hundred and more members again.
struct AutocastKey {
    PyObject *key;
    const char *device;
};

const std::vector<AutocastKey> &autocast_keys(py::handle dispatch) {
    static auto *kept = new std::vector<AutocastKey>();
    if (!kept->empty()) return *kept;
    std::vector<AutocastKey> found;
    py::dict keys = dispatch.attr("DispatchKey").attr("__members__");
    for (auto [name, key] : keys) {
        std::string text = python::str(name).cast<std::string>();
        if (text.rfind("Autocast", 0) == 0)
            found.push_back(
                {py::reinterpret_borrow<py::object>(key).release().ptr(), carried_autocast_device(text)});
    }
    if (kept->empty()) *kept = std::move(found);
    return *kept;
}

// The caller's autocast, where a worker can take it over. Autocast is on for
// a device type while torch's dispatcher does not exclude that type's
// autocast key on this thread; every such key is asked, so none is missed.
// A worker takes it over for the CPU and CUDA; for any other device type
// (XPU, MPS, HPU, ...) it is false, and the layers stay on the caller's
// thread. torch 2.4 and later read each device type's dtype through one
// function (and warn that the older per-device ones are deprecated); before,
// only the per-device ones exist.
bool take_autocast(py::handle torch, CallerState &state) {
    py::object dispatch = torch.attr("_C");
    py::object excluded = dispatch.attr("_dispatch_tls_is_dispatch_key_excluded");
    std::optional<py::object> dtype_of = python::getattr_opt(torch, "get_autocast_dtype");
    for (const AutocastKey &each : autocast_keys(dispatch)) {
        if (python::truth(excluded(py::handle(each.key)))) continue;
        if (each.device == nullptr) return false;
        py::object dtype;
        if (dtype_of)
            dtype = (*dtype_of)(each.device);
        else
            dtype = torch.attr(std::strcmp(each.device, "cpu") == 0 ? "get_autocast_cpu_dtype"
                                                                    : "get_autocast_gpu_dtype")();
        state.autocast.emplace_back(each.device, std::move(dtype));
    }
    state.autocast_cache = python::truth(torch.attr("is_autocast_cache_enabled")());
    return true;
}

// Whether saved-tensor hooks (checkpointing, save_on_cpu, a user's own) are
// set on the calling thread; a worker would not have them. torch tells from
// 2.8 on. Before, it cannot be asked, and only a call that records no
// autograd graph, with gradients off, is sure to save no tensor.
bool saved_tensor_hooks_may_apply(py::handle autograd_state, const CallerState &state) {
    std::optional<py::object> top = python::getattr_opt(autograd_state, "_top_saved_tensors_default_hooks");
    if (!top) return state.grad_enabled;
    return !python::is_none((*top)(true));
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

// Per-thread state of torch that a new thread starts without and that
// cannot be set on it, each seen to change what a layer computes or records
// when lost: a trace (the layers' outputs would become constants of the
// traced graph), a function transform (grad, vmap, jvp, functionalize), a
// torch-function mode (torch.device as a context) or torch functions switched
// off, a dispatch mode (FlopCounterMode, fake tensors), saved-tensor hooks
// (checkpointing, save_on_cpu), the profiler, and autocast for a device type
// other than the CPU and CUDA. Each query is one call into torch's own
// thread-state accessors; all are asked at every call that would otherwise
// go to the workers. The torch-function mode is the caller's first
// question (torch_functions_watched), so it is not asked again here.
// A torch without one of these accessors (they are torch's own, and a later
// release may move one) cannot say that its thread holds none of that
// state: the layers then run on the caller's thread, which is always right.
std::optional<CallerState> state_for_workers() {
    try {
        py::object torch = torch_module();
        py::object state = torch.attr("_C");
        py::object autograd_state = state.attr("_autograd");
        if (python::truth(torch.attr("jit").attr("is_tracing")()) ||
            python::truth(state.attr("_are_functorch_transforms_active")()) ||
            python::truth(state.attr("_len_torch_dispatch_stack")()) ||
            python::truth(autograd_state.attr("_profiler_enabled")()))
            return std::nullopt;
        CallerState caller;
        caller.grad_enabled = python::truth(torch.attr("is_grad_enabled")());
        caller.inference = python::truth(torch.attr("is_inference_mode_enabled")());
        if (saved_tensor_hooks_may_apply(autograd_state, caller)) return std::nullopt;
        if (python::truth(state.attr("_is_any_autocast_enabled")()) && !take_autocast(torch, caller))
            return std::nullopt;
        take_cuda_place(torch, caller);
        return caller;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return std::nullopt;
    }
}

InCallerState::InCallerState(const CallerState &state) {
    py::object torch = torch_module();
    if (state.cuda_device) {
        py::object cuda = torch.attr("cuda");
        enter(cuda.attr("device")(state.cuda_device));
        enter(cuda.attr("stream")(state.cuda_stream));
    }
    for (const auto &[device, dtype] : state.autocast)
        enter(torch.attr("autocast")(device, "dtype"_a = dtype, "cache_enabled"_a = state.autocast_cache));
    if (state.inference) enter(torch.attr("inference_mode")());
    if (python::truth(torch.attr("is_grad_enabled")()) != state.grad_enabled)
        torch.attr("set_grad_enabled")(state.grad_enabled);
}

void InCallerState::enter(py::object context) {
    context.attr("__enter__")();
    entered_.push_back(std::move(context));
}

void InCallerState::leave() {
    while (!entered_.empty()) {
        py::object context = std::move(entered_.back());
        entered_.pop_back();
        context.attr("__exit__")(py::none(), py::none(), py::none());
    }
}

InCallerState::~InCallerState() {
    // Left on the way out of a failed layer: the layer's own error is the
    // one that counts.
    while (!entered_.empty()) {
        PyObject *done =
            PyObject_CallMethod(entered_.back().ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (done == nullptr) PyErr_Clear();
        Py_XDECREF(done);
        entered_.pop_back();
    }
}

bool torch_functions_watched() {
    try {
        py::object state = torch_module().attr("_C");
        return python::truth(state.attr("_len_torch_function_stack")()) ||
               !python::truth(state.attr("_is_torch_function_enabled")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return true;
    }
}

}  // namespace rai::clean
