#include "side_by_side.h"

#include <sched.h>
#include <unistd.h>

#include "members.h"
#include "names.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

long long as_count(py::handle value) {
    long long count = PyLong_AsLongLong(value.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

// The cores this process may run on.
long long usable_cores() {
#ifdef __linux__
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

// Where a tensor lives and its size: whether it is on the CPU, and its
// elements.
struct Extent {
    bool on_cpu;
    long long elements;
};

Extent extent_of(PyObject *tensor) {
    bool on_cpu = python::truth(python::steal(PyObject_GetAttr(tensor, names().is_cpu)));
    return {on_cpu, as_count(call_method0(tensor, names().numel))};
}

// The same, for a tensor of a subclass: asked with torch functions off, so
// that its own __torch_function__ does not see the questions.
Extent extent_of_subclass(PyObject *tensor, py::handle torch) {
    py::object unwatched = torch.attr("_C").attr("DisableTorchFunctionSubclass")();
    unwatched.attr("__enter__")();
    std::optional<Extent> extent;
    std::optional<py::error_already_set> failed;
    try {
        extent = extent_of(tensor);
    } catch (py::error_already_set &e) {
        failed = std::move(e);
    }
    unwatched.attr("__exit__")(py::none(), py::none(), py::none());
    if (failed) throw *failed;
    return *extent;
}

// The elements of the largest tensor among the inputs, or -1 when one of
// them is not on the CPU.
long long largest_cpu_tensor(const Inputs &inputs, py::handle torch) {
    py::object tensor_class = torch.attr("Tensor");
    long long largest = 0;
    for (Py_ssize_t i = 0; i < inputs.count(); ++i) {
        PyObject *value = inputs.value(i);
        Extent extent{};
        if (is_plain_tensor(value)) {
            extent = extent_of(value);
        } else {
            int is_tensor = PyObject_IsInstance(value, tensor_class.ptr());
            if (is_tensor < 0) throw py::error_already_set();
            if (is_tensor == 0) continue;
            extent = extent_of_subclass(value, torch);
        }
        if (!extent.on_cpu) return -1;
        if (extent.elements > largest) largest = extent.elements;
    }
    return largest;
}

}  // namespace

std::optional<CallerState> runs_side_by_side(Py_ssize_t modules, const Inputs &inputs) {
    if (modules < 2) return std::nullopt;
    py::object torch = torch_module();
    if (as_count(torch.attr("get_num_threads")()) * modules > usable_cores()) return std::nullopt;
    // The inputs first, as they are the cheaper question, but never where a
    // torch-function mode would see them asked.
    if (torch_functions_watched() || largest_cpu_tensor(inputs, torch) < kSideBySideElements)
        return std::nullopt;
    return state_for_workers();
}

}  // namespace rai::clean
