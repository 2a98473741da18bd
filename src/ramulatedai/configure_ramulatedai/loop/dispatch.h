// Keys of the help, legend, quit and type-rules overlays, and the global keys.
// The entry points are declared in run_state.h; this header names the file
// and shares the scroll step with the other overlays' keys.
#pragma once

#include "run_state.h"

namespace rai::cfg {

// How far j/k, the arrows and the Page keys move a cursor or a view, with
// `page` rows a page; 0 for any other key.
Py_ssize_t scroll_step(Py_ssize_t page, const py::str &key);

}  // namespace rai::cfg
