// The search field, drawn in the status line's place while a pattern is
// typed: "/" and the pattern with its cursor, as the inline editors draw
// their text, and how the search stands.
#pragma once

#include "../../_py/py.h"
#include "../terminal/styled.h"
#include "view.h"

namespace rai::cfg {

namespace py = pybind11;

// The field's row, at most `columns` cells: after the pattern, "match k of
// n" or "no match", or, while the field is empty, what Enter and Esc do.
Styled search_field_line(const SearchState &search, Py_ssize_t columns);

}  // namespace rai::cfg
