// The converted-layer class and its evaluation.
//
// Each forward call owns a list with one slot per layer. Dendrite layer c runs
// through process_and_forward and fills slot c; the final layer runs through
// process_and_pre and fills the last slot. With threading on, and where it
// pays (side_by_side.h), each layer runs on a worker of its own; every worker
// writes only its own slot, so no lock is needed. Once all slots are filled,
// the outputs are mixed in layer order.
//
// The methods are plain C entries taking the host's fast-call form, so the
// inputs and keyword inputs pass to every layer without being repacked, and
// everything a call reads (the forward function, the layers, processors,
// skip weights and the view shape) is read anew from the module's own dicts
// at every call (members.h).
#include "wrapper.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "inputs.h"
#include "members.h"
#include "names.h"
#include "pool.h"
#include "side_by_side.h"
#include "skip_rows.h"
#include "torch_state.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

// The class's own methods, kept to tell them from a subclass's or an
// instance's own (kept for the process, so that no other object can take
// their place in memory).
PyObject *own_process_and_forward = nullptr;
PyObject *own_process_and_pre = nullptr;

// A new list of `n` nones.
py::object none_slots(Py_ssize_t n) {
    PyObject *list = PyList_New(n);
    if (list == nullptr) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(Py_None));
    return py::reinterpret_steal<py::object>(list);
}

py::object call1(PyObject *callable, PyObject *arg) {
    PyObject *args[2] = {nullptr, arg};
    return vectorcall(callable, args + 1, 1, nullptr);
}

py::object sum(PyObject *a, PyObject *b) { return python::steal(PyNumber_Add(a, b)); }

// The wrapper's layers and processors, as one call reads them.
struct Members {
    explicit Members(PyObject *wrapper)
        : self(wrapper),
          layers(member(wrapper, names().layer_array)),
          processors(member(wrapper, names().processor_array)) {}

    PyObject *self;
    py::object layers;
    py::object processors;
};

// Dendrite layer c: its processor's pre, the module call, its processor's post.
void evaluate_dendrite(const Members &wrapper, PyObject *c, PyObject *outs, const Inputs &inputs) {
    py::object processor = item(wrapper.processors.ptr(), c);
    py::object out;
    if (processor_in_use(processor.ptr(), false)) {
        Inputs replaced = Inputs::from_pre_result(inputs.call_method(processor.ptr(), names().pre));
        py::object layer = item(wrapper.layers.ptr(), c);
        out = call_method1(processor.ptr(), names().post, replaced.call_module(layer.ptr()).ptr());
    } else {
        py::object layer = item(wrapper.layers.ptr(), c);
        out = inputs.call_module(layer.ptr());
    }
    set_item(outs, c, out.ptr());
}

// The final layer: its forward itself (its hooks do not run), then the last
// processor's pre.
void evaluate_final(const Members &wrapper, PyObject *outs, const Inputs &inputs) {
    py::object last = item(wrapper.layers.ptr(), Py_ssize_t{-1});
    py::object out = inputs.call_method(last.ptr(), names().forward);
    py::object processor = item(wrapper.processors.ptr(), Py_ssize_t{-1});
    if (processor_in_use(processor.ptr(), true)) out = call_method1(processor.ptr(), names().pre, out.ptr());
    set_item(outs, length(wrapper.layers.ptr()) - 1, out.ptr());
}

// Layer `index` of `n`, through process_and_forward or process_and_pre as
// the wrapper has them: the class's own are run here directly, another
// (a subclass's, an instance's) is called.
void evaluate(const Members &wrapper, Py_ssize_t index, Py_ssize_t n, PyObject *outs, const Inputs &inputs) {
    PyObject *self = wrapper.self;
    if (index < n - 1) {
        py::object c = python::steal(PyLong_FromSsize_t(index));
        if (class_member_is(self, names().process_and_forward, own_process_and_forward))
            evaluate_dendrite(wrapper, c.ptr(), outs, inputs);
        else
            inputs.call(member(self, names().process_and_forward).ptr(), {c.ptr(), outs});
    } else if (class_member_is(self, names().process_and_pre, own_process_and_pre)) {
        evaluate_final(wrapper, outs, inputs);
    } else {
        inputs.call(member(self, names().process_and_pre).ptr(), {outs});
    }
}

// A host error for a C++ exception leaving an entry, set as
// the pending error.
PyObject *fail() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Enters a new, empty context of context variables for its lifetime, as a
// new thread starts in one: a layer's context variables do not outlive its
// job on a worker.
class FreshContext {
  public:
    FreshContext() : context_(python::steal(PyContext_New())) {
        if (PyContext_Enter(context_.ptr()) != 0) throw py::error_already_set();
    }
    ~FreshContext() {
        if (PyContext_Exit(context_.ptr()) != 0) PyErr_Clear();
    }
    FreshContext(const FreshContext &) = delete;
    FreshContext &operator=(const FreshContext &) = delete;

  private:
    py::object context_;
};

// The layers of one forward call, run side by side: each on its worker under
// the caller's state, its error kept for the caller.
class LayerCall : public Batch {
  public:
    LayerCall(const Members &wrapper, py::object outs, Inputs inputs, Py_ssize_t n, CallerState state)
        : self_(py::reinterpret_borrow<py::object>(wrapper.self)),
          wrapper_(wrapper),
          outs_(std::move(outs)),
          inputs_(std::move(inputs)),
          state_(std::move(state)),
          n_(n),
          errors_(static_cast<size_t>(n)) {}

    void run(Py_ssize_t job) override {
        try {
            FreshContext context;
            InCallerState state(state_);
            evaluate(wrapper_, job, n_, outs_.ptr(), inputs_);
            state.leave();
        } catch (...) {
            fail();
            errors_[static_cast<size_t>(job)] = py::error_already_set();
        }
    }

    // The first error in layer order, raised on the caller's thread.
    void raise_first_error() const {
        for (const auto &error : errors_)
            if (error) throw py::error_already_set(*error);
    }

  private:
    py::object self_;  // keeps the wrapper alive while its jobs run
    Members wrapper_;
    py::object outs_;
    Inputs inputs_;
    CallerState state_;
    Py_ssize_t n_;
    std::vector<std::optional<py::error_already_set>> errors_;
};

// The outputs mixed in layer order: o_0 = f(d_0), o_k = f(d_k + W_k[0]·o_0 +
// ... + W_k[k-1]·o_(k-1)), the last without f and through the last
// processor's post.
py::object mix(const Members &wrapper, PyObject *outs) {
    const Names &name = names();
    PyObject *self = wrapper.self;
    Py_ssize_t n = length(wrapper.layers.ptr());
    std::optional<py::object> skip_weights;
    std::optional<ViewShape> shape;
    if (n > 1) {
        skip_weights = member_if_any(self, name.skip_weights);
        if (skip_weights) shape.emplace(call_method0(member(self, name.view_tuple).ptr(), name.tolist));
    }

    py::object current;
    for (Py_ssize_t out_index = 0; out_index < n; ++out_index) {
        current = item(outs, out_index);
        if (skip_weights && out_index > 0) {
            // One output's terms all go to the device of its own layer's output.
            SkipEntry entry(item(skip_weights->ptr(), out_index - 1), *shape,
                            python::steal(PyObject_GetAttr(current.ptr(), name.device)), out_index);
            for (Py_ssize_t in_index = 0; in_index < out_index; ++in_index) {
                py::object term = entry.term(in_index, item(outs, in_index).ptr());
                current = sum(current.ptr(), term.ptr());
            }
        }
        if (out_index < n - 1) {
            py::object nvc = python::steal(PyObject_GetAttr(python::ns(name.GNR).ptr(), name.nvc));
            py::object function = call_method0(nvc.ptr(), name.get_nrv_forward_function);
            current = call1(function.ptr(), current.ptr());
        }
        set_item(outs, out_index, current.ptr());
    }
    if (!current) python::raise(PyExc_IndexError, "the layer has no final layer to evaluate");

    py::object last_processor = item(wrapper.processors.ptr(), Py_ssize_t{-1});
    if (processor_in_use(last_processor.ptr(), true))
        current = call_method1(last_processor.ptr(), name.post, current.ptr());
    return current;
}

py::object forward(PyObject *self, Inputs inputs) {
    bool doing_multi = python::truth(python::ns(names().doing_threading));
    Members wrapper(self);
    Py_ssize_t n = length(wrapper.layers.ptr());
    py::object outs = none_slots(n);

    bool evaluated = false;
    std::optional<CallerState> state;
    if (doing_multi) state = runs_side_by_side(n, inputs);
    if (state) {
        auto call = std::make_shared<LayerCall>(wrapper, outs, inputs, n, std::move(*state));
        if (run_side_by_side(call, n)) {
            call->raise_first_error();
            evaluated = true;
        }
    }
    if (!evaluated) {
        // With no layers, the final layer's evaluation fails as the host
        // indexes an empty array.
        for (Py_ssize_t c = 0; c < n - 1; ++c) evaluate(wrapper, c, n, outs.ptr(), inputs);
        evaluate(wrapper, std::max<Py_ssize_t>(n - 1, 0), n, outs.ptr(), inputs);
    }
    return mix(wrapper, outs.ptr());
}

PyObject *forward_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "forward() needs the module it is called on");
        return nullptr;
    }
    try {
        return forward(args[0], Inputs(args + 1, nargs - 1, kwnames)).release().ptr();
    } catch (...) {
        return fail();
    }
}

PyObject *process_and_forward_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 3) {
        PyErr_SetString(
            PyExc_TypeError,
            "process_and_forward() needs the layer index and the list of outputs before the inputs");
        return nullptr;
    }
    try {
        evaluate_dendrite(Members(args[0]), args[1], args[2], Inputs(args + 3, nargs - 3, kwnames));
        Py_RETURN_NONE;
    } catch (...) {
        return fail();
    }
}

PyObject *process_and_pre_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "process_and_pre() needs the list of outputs before the inputs");
        return nullptr;
    }
    try {
        evaluate_final(Members(args[0]), args[1], Inputs(args + 2, nargs - 2, kwnames));
        Py_RETURN_NONE;
    } catch (...) {
        return fail();
    }
}

// ---------------------------------------------------------------------------
// __init__ is a plain C entry wrapped as an instance method: a pybind11
// function named __init__ would be taken for a pybind11 constructor.

void init_wrapper(py::handle self, py::handle original) {
    python::ns("nn").attr("Module").attr("__init__")(self);

    py::setattr(self, "layer_array", original.attr("layer_array"));
    py::setattr(self, "processor_array", original.attr("processor_array"));

    if (std::optional<py::object> skip = python::getattr_opt(original, "skip_weights")) {
        if (python::len(*skip) > 1) {
            py::object rest = python::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
            py::setattr(self, "skip_weights", item(skip->ptr(), rest.ptr()));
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
    } catch (...) {
        return fail();
    }
}

const char *const kClassDoc =
    "Inference wrapper of a trained layer: evaluates its dendrite layers and final layer, optionally\n"
    "side by side on worker threads, and adds earlier outputs into later ones through the skip weights.\n"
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
    "With doing_threading on, the layers run side by side, each on a worker thread of its own,\n"
    "where that can pay: the layer has two or more modules, torch's intra-op threads times the\n"
    "number of modules fit the cores the process may use, the largest input tensor has at least\n"
    "" RAI_TEXT(RAI_SIDE_BY_SIDE_ELEMENTS) " elements and every input tensor is on the CPU, and the caller's thread\n"
    "holds no torch state that a worker could not take over (a trace, a function transform, a\n"
    "torch-function or dispatch mode, saved-tensor hooks, the profiler, autocast for a device\n"
    "type other than the CPU and CUDA; before torch 2.8, which cannot tell whether saved-tensor\n"
    "hooks are set, gradients on). The workers take over the caller's gradient and inference mode,\n"
    "its autocast and its current CUDA device and stream. Otherwise the layers run on the\n"
    "caller's thread. The result is the same either way.\n"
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

PyCFunction fast(PyObject *(*entry)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry));
}

PyMethodDef init_definition = {"__init__",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(init_entry)),
                               METH_VARARGS | METH_KEYWORDS, kInitDoc};
PyMethodDef process_and_forward_definition = {"process_and_forward", fast(process_and_forward_entry),
                                              METH_FASTCALL | METH_KEYWORDS, kProcessAndForwardDoc};
PyMethodDef process_and_pre_definition = {"process_and_pre", fast(process_and_pre_entry),
                                          METH_FASTCALL | METH_KEYWORDS, kProcessAndPreDoc};
PyMethodDef forward_definition = {"forward", fast(forward_entry), METH_FASTCALL | METH_KEYWORDS, kForwardDoc};

// The entry as a method of the class: bound to the instance when read from it.
py::object method(PyMethodDef &definition, py::handle module_name) {
    py::object function = python::steal(PyCFunction_NewEx(&definition, nullptr, module_name.ptr()));
    return python::steal(PyInstanceMethod_New(function.ptr()));
}

}  // namespace

bool processor_in_use(PyObject *processor, bool of_final_layer) {
    if (processor == Py_None) return false;
    if (of_final_layer) return true;
    // None itself never differs from None; any other processor says so itself.
    return python::truth(python::steal(PyObject_RichCompare(processor, Py_None, Py_NE)));
}

py::object make_wrapper_class(py::module_ &m) {
    py::object module_name = m.attr("__name__");
    py::dict namespace_;
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = "NRVModulePyThread";
    namespace_["__doc__"] = kClassDoc;
    namespace_["__init__"] = method(init_definition, module_name);

    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type("NRVModulePyThread", py::make_tuple(python::ns("nn").attr("Module")), namespace_);

    py::object process_and_forward = method(process_and_forward_definition, module_name);
    py::object process_and_pre = method(process_and_pre_definition, module_name);
    cls.attr("process_and_forward") = process_and_forward;
    cls.attr("process_and_pre") = process_and_pre;
    cls.attr("forward") = method(forward_definition, module_name);
    own_process_and_forward = process_and_forward.release().ptr();
    own_process_and_pre = process_and_pre.release().ptr();
    return cls;
}

}  // namespace rai::clean
