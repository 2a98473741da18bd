#include "side_by_side.h"

#include <sched.h>
#include <unistd.h>

#include "members.h"
#include "names.h"
#include "torch_state.h"

namespace rai::clean {

namespace host = rai::host;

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

// The elements of the largest tensor among the inputs. A tensor of a
// subclass is measured with torch functions off, so that its own
// __torch_function__ does not see the question.
long long largest_tensor(const Inputs &inputs, py::handle torch) {
    py::object tensor_class = torch.attr("Tensor");
    long long largest = 0;
    for (Py_ssize_t i = 0; i < inputs.count(); ++i) {
        PyObject *value = inputs.value(i);
        long long elements = 0;
        if (is_plain_tensor(value)) {
            elements = as_count(call_method0(value, names().numel));
        } else {
            int is_tensor = PyObject_IsInstance(value, tensor_class.ptr());
            if (is_tensor < 0) throw py::error_already_set();
            if (is_tensor == 0) continue;
            py::object unwatched = torch.attr("_C").attr("DisableTorchFunctionSubclass")();
            unwatched.attr("__enter__")();
            PyObject *count = PyObject_CallMethodNoArgs(value, names().numel);
            if (count == nullptr) {
                py::error_already_set error;
                unwatched.attr("__exit__")(py::none(), py::none(), py::none());
                throw error;
            }
            py::object held = py::reinterpret_steal<py::object>(count);
            unwatched.attr("__exit__")(py::none(), py::none(), py::none());
            elements = as_count(held);
        }
        if (elements > largest) largest = elements;
    }
    return largest;
}

}  // namespace

bool runs_side_by_side(Py_ssize_t modules, const Inputs &inputs) {
    if (modules < 2) return false;
    py::object torch = torch_module();
    if (as_count(torch.attr("get_num_threads")()) * modules > usable_cores()) return false;
    // The size first, as it is the cheaper question, but never where a
    // torch-function mode would see it asked.
    if (torch_functions_watched() || largest_tensor(inputs, torch) < kSideBySideElements) return false;
    return !caller_state_stays_on_its_thread();
}

}  // namespace rai::clean
