// The scrolling composer: header, a window of the body that keeps the focus
// in view, and footer, measured in terminal rows.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start, py::object focus);

// The scrolling body of a composition. The composer asks for the number of
// lines, for the lines it measures and for the lines of the window it shows,
// so a body whose lines are made on demand makes only those.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual Py_ssize_t total() = 0;
    virtual py::object line(Py_ssize_t index) = 0;
    // Appends lines [start, end) to `out`.
    virtual void append_window(py::list &out, Py_ssize_t start, Py_ssize_t end) {
        for (Py_ssize_t i = start; i < end; ++i) out.append(line(i));
    }
};

// compose_scrolling_screen over any body source: the same (screen text,
// window start) pair for the same lines.
py::object compose_scrolling_body(py::handle header_lines, BodySource &body, py::handle footer_lines,
                                  py::handle window_start, py::handle focus);

}  // namespace rai::cfg
