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

long long largest_tensor(const Inputs &inputs, py::handle tensor_class) {
    long long largest = 0;
    for (Py_ssize_t i = 0; i < inputs.count(); ++i) {
        PyObject *value = inputs.value(i);
        int is_tensor = PyObject_IsInstance(value, tensor_class.ptr());
        if (is_tensor < 0) throw py::error_already_set();
        if (is_tensor == 0) continue;
        long long elements = as_count(call_method0(value, names().numel));
        if (elements > largest) largest = elements;
    }
    return largest;
}

}  // namespace

bool runs_side_by_side(Py_ssize_t modules, const Inputs &inputs) {
    if (modules < 2) return false;
    py::object torch = torch_module();
    if (as_count(torch.attr("get_num_threads")()) * modules > usable_cores()) return false;
    if (caller_state_stays_on_its_thread()) return false;
    return largest_tensor(inputs, torch.attr("Tensor")) >= kSideBySideElements;
}

}  // namespace rai::clean
