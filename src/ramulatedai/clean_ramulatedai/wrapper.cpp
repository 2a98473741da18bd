// The converted-layer class and its evaluation.
//
// Each forward call owns a list with one slot per layer. Dendrite layer c runs
// through process_and_forward and fills slot c; the final layer runs through
// process_and_pre and fills the last slot. With threading on, each layer runs
// on a thread of its own; every thread writes only its own slot, so no lock is
// needed. Once all slots are filled, the outputs are mixed in layer order.
#include "wrapper.h"

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace rai::clean {

namespace host = rai::host;
using namespace pybind11::literals;

namespace {

// callable(*args, **kwargs); an empty keyword dict is left out of the call.
py::object call(py::handle callable, py::handle args, py::handle kwargs) {
    PyObject *kw = kwargs.ptr();
    if (kw != nullptr && PyDict_Check(kw) && PyDict_GET_SIZE(kw) == 0) kw = nullptr;
    return host::steal(PyObject_Call(callable.ptr(), args.ptr(), kw));
}

// A new tuple: the leading items, then the items of `rest`.
py::tuple prepend(std::initializer_list<py::handle> lead, py::handle rest) {
    Py_ssize_t count = static_cast<Py_ssize_t>(lead.size());
    Py_ssize_t more = PyTuple_GET_SIZE(rest.ptr());
    PyObject *tuple = PyTuple_New(count + more);
    if (tuple == nullptr) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (py::handle item : lead) {
        Py_INCREF(item.ptr());
        PyTuple_SET_ITEM(tuple, i++, item.ptr());
    }
    for (Py_ssize_t j = 0; j < more; ++j) {
        PyObject *item = PyTuple_GET_ITEM(rest.ptr(), j);
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    return py::reinterpret_steal<py::tuple>(tuple);
}

py::tuple tail(py::handle args, Py_ssize_t from) {
    return py::reinterpret_steal<py::tuple>(
        host::steal(PyTuple_GetSlice(args.ptr(), from, PyTuple_GET_SIZE(args.ptr()))).release());
}

// seq[index] and seq[index] = value, with the host's indexing rules.
py::object item(py::handle seq, py::handle index) {
    return host::steal(PyObject_GetItem(seq.ptr(), index.ptr()));
}

py::object item(py::handle seq, Py_ssize_t index) {
    py::object key = host::steal(PyLong_FromSsize_t(index));
    return item(seq, key);
}

void set_item(py::handle seq, py::handle index, py::handle value) {
    if (PyObject_SetItem(seq.ptr(), index.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// A new list of `n` nones.
py::list none_slots(Py_ssize_t n) {
    PyObject *list = PyList_New(n);
    if (list == nullptr) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list, i, Py_None);
    }
    return py::reinterpret_steal<py::list>(list);
}

bool unequal_to_none(py::handle obj) {
    return host::truth(host::steal(PyObject_RichCompare(obj.ptr(), Py_None, Py_NE)));
}

// a == b, taken as the host takes it in a condition.
bool equal(py::handle a, py::handle b) {
    return host::truth(host::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// Splits what a dendrite processor's `pre` returned into the new positional
// inputs (any iterable, as `*` takes it) and the new keyword inputs (a
// mapping, as `**` takes it).
void unpack_pre_result(py::handle result, py::tuple &inputs, py::object &kwargs) {
    auto [positional, keywords] = host::unpack_pair(result);
    inputs = py::reinterpret_steal<py::tuple>(host::steal(PySequence_Tuple(positional.ptr())).release());
    if (PyDict_Check(keywords.ptr())) {
        kwargs = keywords;
        return;
    }
    if (!PyMapping_Check(keywords.ptr()) || PyObject_HasAttrString(keywords.ptr(), "keys") != 1) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(keywords.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), keywords.ptr(), 1) != 0) throw py::error_already_set();
    kwargs = copy;
}

// ---------------------------------------------------------------------------
// Torch keeps much of its state per thread, and a layer's thread starts without
// the caller's.

py::object torch_module() {
    PyObject *name = PyUnicode_FromString("torch");
    if (name == nullptr) throw py::error_already_set();
    PyObject *mod = PyImport_GetModule(name);
    Py_DECREF(name);
    if (mod != nullptr) return py::reinterpret_steal<py::object>(mod);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("torch");
}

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

// Per-thread state of torch that a new thread starts without, each seen
// to change what a layer computes or records when lost: a trace (the layers'
// outputs would become constants of the traced graph), a function transform
// (grad, vmap, jvp, functionalize), autocast for any device type, a
// torch-function mode (torch.device as a context) or torch functions switched
// off, a dispatch mode (FlopCounterMode, fake tensors), saved-tensor hooks
// (checkpointing, save_on_cpu), the profiler, and a CUDA device or stream
// other than a new thread's. None of it can be carried into another thread
// exactly, so while any of it is active the layers are evaluated on the
// caller's thread. Each query is one call into torch's own thread-state
// accessors; all are asked at every threaded forward call.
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
               host::truth(state.attr("_len_torch_function_stack")()) ||
               !host::truth(state.attr("_is_torch_function_enabled")()) ||
               host::truth(state.attr("_len_torch_dispatch_stack")()) ||
               !host::is_none(autograd_state.attr("_top_saved_tensors_default_hooks")(true)) ||
               host::truth(autograd_state.attr("_profiler_enabled")()) || caller_cuda_stream_differs(torch);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return true;
    }
}

// Gradient and inference mode are carried instead: a new thread starts with
// gradients on and outside inference mode, so the caller's modes are read once
// per threaded call and set again inside every layer's thread.
struct CallerModes {
    bool grad_enabled = true;
    bool inference = false;
};

CallerModes caller_modes() {
    py::object torch = torch_module();
    CallerModes modes;
    modes.grad_enabled = host::truth(torch.attr("is_grad_enabled")());
    modes.inference = host::truth(torch.attr("is_inference_mode_enabled")());
    return modes;
}

// What one threaded forward call shares with its threads: the caller's modes
// and the first error of each layer, raised on the caller's thread after the
// last join.
struct ThreadedCall {
    CallerModes modes;
    std::vector<std::optional<py::error_already_set>> errors;
};

// Runs `target(*args, **kwargs)` on the current thread under the caller's modes.
void run_under_modes(const CallerModes &modes, py::handle target, py::handle args, py::handle kwargs) {
    py::object torch = torch_module();
    py::object inference_context;
    if (modes.inference) {
        inference_context = torch.attr("inference_mode")();
        inference_context.attr("__enter__")();
    }
    try {
        if (host::truth(torch.attr("is_grad_enabled")()) != modes.grad_enabled)
            torch.attr("set_grad_enabled")(modes.grad_enabled);
        call(target, args, kwargs);
    } catch (py::error_already_set &) {
        // Leave inference mode on this thread, keeping the layer's error.
        if (inference_context) {
            try {
                inference_context.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    if (inference_context) inference_context.attr("__exit__")(py::none(), py::none(), py::none());
}

const char *const kLayerRunnerDoc =
    "Evaluate one layer of a threaded forward call under the caller's gradient mode.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "*args : tuple\n"
    "    The positional arguments for the layer's evaluation method.\n"
    "**kwargs : dict\n"
    "    The keyword inputs of the call.\n";

// The target of one layer's thread: evaluates the layer and keeps its error
// for the caller instead of leaving it to the thread class.
py::object layer_runner(std::shared_ptr<ThreadedCall> state, Py_ssize_t index, py::object target) {
    auto run = [state, index, target](py::args args, py::kwargs kwargs) {
        try {
            try {
                run_under_modes(state->modes, target, args, kwargs);
            } catch (py::builtin_exception &e) {
                e.set_error();
                throw py::error_already_set();
            } catch (py::error_already_set &) {
                throw;
            } catch (const std::exception &e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            state->errors[static_cast<size_t>(index)] = e;
        }
    };
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(run, py::name("run_layer"), py::doc(kLayerRunnerDoc));
}

// Evaluates all `n` layers, one thread each: started in layer order, joined in
// the same order; the first error in layer order is raised afterwards.
void evaluate_threaded(py::handle self, Py_ssize_t n, py::handle outs, py::handle args, py::handle kwargs) {
    auto state = std::make_shared<ThreadedCall>();
    state->modes = caller_modes();
    state->errors.resize(static_cast<size_t>(n));

    py::object thread_class = host::ns("Thread");
    py::object dendrite_step = self.attr("process_and_forward");
    std::vector<py::object> threads;
    threads.reserve(static_cast<size_t>(n));
    for (Py_ssize_t c = 0; c < n - 1; ++c) {
        py::int_ index(c);
        threads.push_back(thread_class("target"_a = layer_runner(state, c, dendrite_step),
                                       "args"_a = prepend({index, outs}, args), "kwargs"_a = kwargs));
    }
    threads.push_back(thread_class("target"_a = layer_runner(state, n - 1, self.attr("process_and_pre")),
                                   "args"_a = prepend({outs}, args), "kwargs"_a = kwargs));

    size_t started = 0;
    try {
        for (py::object &thread : threads) {
            thread.attr("start")();
            ++started;
        }
    } catch (py::error_already_set &) {
        // A thread that could not start: wait for those running, then report.
        for (size_t i = 0; i < started; ++i) threads[i].attr("join")();
        throw;
    }
    for (py::object &thread : threads) thread.attr("join")();

    for (const auto &error : state->errors)
        if (error) throw py::error_already_set(*error);
}

// ---------------------------------------------------------------------------
// __init__ is a plain C entry wrapped as an instance method: a pybind11
// function named __init__ would be taken for a pybind11 constructor.

void init_wrapper(py::handle self, py::handle original) {
    host::ns("nn").attr("Module").attr("__init__")(self);

    py::setattr(self, "layer_array", original.attr("layer_array"));
    py::setattr(self, "processor_array", original.attr("processor_array"));

    if (std::optional<py::object> skip = host::getattr_opt(original, "skip_weights")) {
        if (host::len(*skip) > 1) {
            py::object rest = host::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
            py::setattr(self, "skip_weights", item(*skip, rest));
        }
    }

    py::object register_buffer = self.attr("register_buffer");
    register_buffer("node_index", original.attr("node_index").attr("clone")().attr("detach")());
    register_buffer("num_cycles", original.attr("num_cycles"));
    register_buffer("view_tuple", original.attr("view_tuple"));
}

PyObject *init_entry(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"", "original_module", nullptr};
    PyObject *self = nullptr;
    PyObject *original = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char **>(keywords), &self,
                                     &original))
        return nullptr;
    try {
        init_wrapper(self, original);
        Py_RETURN_NONE;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

const char *const kClassDoc =
    "Inference wrapper of a trained layer: evaluates its dendrite layers and final layer, optionally\n"
    "one thread per layer, and adds earlier outputs into later ones through the skip weights.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "original_module : NRVLayer\n"
    "    The trained layer to wrap; the wrapper shares its layers, processors and skip weights.\n";

const char *const kInitDoc =
    "Build a wrapper around a trained layer.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "original_module : NRVLayer\n"
    "    The layer to wrap. Its layer_array and processor_array are shared, its skip_weights\n"
    "    are kept from the second entry on (when there are more than one), and its node_index\n"
    "    (a detached copy), num_cycles and view_tuple become buffers of the wrapper.\n";

PyMethodDef init_definition = {"__init__",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(init_entry)),
                               METH_VARARGS | METH_KEYWORDS, kInitDoc};

const char *const kProcessAndForwardDoc =
    "Evaluate one dendrite layer and store its output in the call's list of outputs.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "*args2 : tuple\n"
    "    The layer index c, the call's list of outputs, then the positional inputs. When the\n"
    "    layer's processor is not none, its pre(*inputs, **kwargs2) returns the inputs and\n"
    "    keyword inputs used instead, and its post is applied to the layer's output.\n"
    "**kwargs2 : dict\n"
    "    The keyword inputs of the layer.\n";

const char *const kProcessAndPreDoc =
    "Evaluate the final layer and store its output in the last slot of the call's list of outputs.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "*args : tuple\n"
    "    The call's list of outputs, then the positional inputs. The final layer's forward is\n"
    "    called directly (its hooks do not run); the last processor's pre, when that processor\n"
    "    is not none, is applied to its output.\n"
    "**kwargs : dict\n"
    "    The keyword inputs of the final layer.\n";

const char *const kForwardDoc =
    "Evaluate the wrapped layer and return its final output.\n"
    "\n"
    "With doing_threading on, each layer runs on a thread of its own, except while the caller's\n"
    "thread holds torch state that a new thread would not inherit (a trace, a function transform,\n"
    "autocast, a torch-function or dispatch mode, saved-tensor hooks, the profiler, a CUDA device\n"
    "other than 0 or a stream other than the device's default): the layers then run on the\n"
    "caller's thread.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "*args : tuple\n"
    "    The positional inputs, handed to every layer.\n"
    "**kwargs : dict\n"
    "    The keyword inputs, handed to every layer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "object\n"
    "    The final layer's output plus the skip-weighted earlier outputs, after the last\n"
    "    processor's post. Every earlier output passes through the configured forward function.\n";

}  // namespace

py::object process_and_forward(py::object self, py::args args2, py::kwargs kwargs2) {
    if (PyTuple_GET_SIZE(args2.ptr()) < 2)
        host::raise(PyExc_TypeError,
                    "process_and_forward() needs the layer index and the list of outputs before the inputs");
    py::object c = args2[0];
    py::object outs = args2[1];
    py::tuple inputs = tail(args2, 2);
    py::object kwargs = kwargs2;

    py::object processor = item(self.attr("processor_array"), c);
    bool processed = unequal_to_none(processor);
    if (processed) unpack_pre_result(call(processor.attr("pre"), inputs, kwargs), inputs, kwargs);
    py::object out = call(item(self.attr("layer_array"), c), inputs, kwargs);
    if (processed) out = processor.attr("post")(out);
    set_item(outs, c, out);
    return py::none();
}

py::object process_and_pre(py::object self, py::args args, py::kwargs kwargs) {
    if (PyTuple_GET_SIZE(args.ptr()) < 1)
        host::raise(PyExc_TypeError, "process_and_pre() needs the list of outputs before the inputs");
    py::object outs = args[0];
    py::tuple inputs = tail(args, 1);

    py::object layers = self.attr("layer_array");
    py::object out = call(item(layers, -1).attr("forward"), inputs, kwargs);
    py::object processor = item(self.attr("processor_array"), -1);
    if (!host::is_none(processor)) out = processor.attr("pre")(out);
    set_item(outs, py::int_(host::len(layers) - 1), out);
    return py::none();
}

py::object forward(py::object self, py::args args, py::kwargs kwargs) {
    bool doing_multi = host::truth(host::ns("doing_threading"));
    Py_ssize_t n = host::len(self.attr("layer_array"));
    py::list outs = none_slots(n);

    if (doing_multi && n > 0 && !caller_state_stays_on_its_thread()) {
        evaluate_threaded(self, n, outs, args, kwargs);
    } else {
        // With no layers, process_and_pre fails as the host indexes an empty array.
        py::object dendrite_step = self.attr("process_and_forward");
        for (Py_ssize_t c = 0; c < n - 1; ++c)
            call(dendrite_step, prepend({py::int_(c), outs}, args), kwargs);
        call(self.attr("process_and_pre"), prepend({outs}, args), kwargs);
    }

    n = host::len(self.attr("layer_array"));
    py::object skip_weights;
    py::object view_tuple;
    if (n > 1) {
        if (std::optional<py::object> found = host::getattr_opt(self, "skip_weights")) {
            skip_weights = *found;
            view_tuple = self.attr("view_tuple");
        }
    }
    py::object all_columns;
    if (skip_weights) all_columns = host::steal(PySlice_New(nullptr, nullptr, nullptr));

    py::object current;
    for (Py_ssize_t out_index = 0; out_index < n; ++out_index) {
        current = item(outs, out_index);
        if (skip_weights && out_index > 0) {
            py::object entry = item(skip_weights, out_index - 1);
            for (Py_ssize_t in_index = 0; in_index < out_index; ++in_index) {
                py::object row = item(entry, py::make_tuple(in_index, all_columns));
                py::object skip_weight = row.attr("view")(view_tuple.attr("tolist")());
                py::object moved = skip_weight.attr("to")(current.attr("device"));
                py::object term = host::steal(PyNumber_Multiply(moved.ptr(), item(outs, in_index).ptr()));
                current = host::steal(PyNumber_Add(current.ptr(), term.ptr()));
            }
        }
        if (out_index < n - 1) current = host::nvc().attr("get_nrv_forward_function")()(current);
        set_item(outs, py::int_(out_index), current);
    }
    if (!current) host::raise(PyExc_IndexError, "the layer has no final layer to evaluate");

    py::object last_processor = item(self.attr("processor_array"), -1);
    if (!host::is_none(last_processor)) current = last_processor.attr("post")(current);
    return current;
}

py::object make_wrapper_class(py::module_ &m) {
    py::object module_name = m.attr("__name__");
    py::dict namespace_;
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = "NRVModulePyThread";
    namespace_["__doc__"] = kClassDoc;

    py::object init_function = host::steal(PyCFunction_NewEx(&init_definition, nullptr, module_name.ptr()));
    namespace_["__init__"] = host::steal(PyInstanceMethod_New(init_function.ptr()));

    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type("NRVModulePyThread", py::make_tuple(host::ns("nn").attr("Module")), namespace_);

    cls.attr("process_and_forward") = py::cpp_function(&process_and_forward, py::name("process_and_forward"),
                                                       py::is_method(cls), py::doc(kProcessAndForwardDoc));
    cls.attr("process_and_pre") = py::cpp_function(&process_and_pre, py::name("process_and_pre"),
                                                   py::is_method(cls), py::doc(kProcessAndPreDoc));
    cls.attr("forward") =
        py::cpp_function(&forward, py::name("forward"), py::is_method(cls), py::doc(kForwardDoc));
    return cls;
}

}  // namespace rai::clean
