// Keys of the help, legend, quit and type-rules overlays, and the global keys.
// The entry points are declared in run_state.h; this header names the file
// and shares the scroll step with the other overlays' keys.
#pragma once

#include "run_state.h"

namespace rai::cfg {

// The jumps of every list and view: g or Home to its first row, G or End to
// its last.
bool is_first_row_key(const py::str &key);
bool is_last_row_key(const py::str &key);

// How far j/k, the arrows, the Page keys and the jumps move a cursor or a
// view, with `page` rows a page (a jump moves further than any list is
// long); 0 for any other key.
Py_ssize_t scroll_step(Py_ssize_t page, const py::str &key);
// The rows a Page key moves the cursor of the Targets and Run settings
// screens.
inline constexpr Py_ssize_t kPageRows = 10;

}  // namespace rai::cfg
