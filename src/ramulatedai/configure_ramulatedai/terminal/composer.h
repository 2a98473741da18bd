// The scrolling composer: header, a window of the body that keeps the focus
// in view, and footer, measured in terminal rows.
//
// The body takes every row that the header and the footer leave, less one
// row for each "more" mark the window needs: a mark above when body lines
// lie above the window, one below when lines lie below it.
#pragma once

#include <vector>

#include "../../_py/py.h"
#include "output.h"

namespace rai::cfg {

namespace py = pybind11;

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start, py::object focus);

// The scrolling body of a composition. The composer asks for the number of
// lines, for the rows of the lines it measures and for the lines of the
// window it shows, so a body whose lines are made on demand makes only
// those.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual Py_ssize_t total() = 0;
    virtual py::object line(Py_ssize_t index) = 0;
    // Terminal rows line `index` takes, at least 1. A body whose lines are
    // fitted to the width knows without making them: 1 each.
    virtual Py_ssize_t rows(Py_ssize_t index, Py_ssize_t columns);
    // Appends lines [start, end) to `out`.
    virtual void append_window(py::list &out, Py_ssize_t start, Py_ssize_t end) {
        for (Py_ssize_t i = start; i < end; ++i) out.append(line(i));
    }
};

// A body of lines that are each one row wide already.
class FittedBody : public BodySource {
  public:
    explicit FittedBody(py::list lines) : lines_(std::move(lines)) {}
    Py_ssize_t total() override { return PyList_GET_SIZE(lines_.ptr()); }
    py::object line(Py_ssize_t index) override {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines_.ptr(), index));
    }
    Py_ssize_t rows(Py_ssize_t, Py_ssize_t) override { return 1; }

  private:
    py::list lines_;
};

// The composed lines of a frame of the given size and the window's start.
// `focus` is none or a (start, end) pair of body lines. A frame that is only
// laid out (`with_lines` false) moves its window as a drawn one does and
// makes no lines.
struct Composed {
    py::list lines;
    Py_ssize_t window_start;
};
Composed compose_lines(py::handle header_lines, BodySource &body, py::handle footer_lines,
                       Py_ssize_t window_start, py::handle focus, const FrameSize &size,
                       bool with_lines = true);

// The terminal rows that the header and the footer leave the body of a
// frame of the given size.
Py_ssize_t body_rows(py::handle header_lines, py::handle footer_lines, const FrameSize &size);
// compose_lines with those rows counted already: the same window for the
// same count.
Composed compose_window(py::handle header_lines, BodySource &body, py::handle footer_lines,
                        Py_ssize_t free_rows, Py_ssize_t window_start, py::handle focus,
                        const FrameSize &size, bool with_lines);

// The lines above or below the body of a frame. A line with a shed rank
// may be left out when the window is short. Positive ranks go first, the
// highest first, while the body has fewer than a few rows: the screens rank
// their blank lines 4 to 6 (the topmost first), notes such as the Targets
// legend 3, the rows of a detail line after its first 2, and a line that
// only the type-rules box may push out 1. Negative ranks go only when the
// body would have fewer rows than its least, -1 first: the rest of a
// wrapped status or description, then the lines of `shed_last`. A line
// whose wrapped text goes on in a line left out ends in "…".
namespace shed_last {
constexpr int wrapped_rest = -1;  // the rows after the first of a status or description
constexpr int detail = -2;        // the first row of a cut row's whole text
constexpr int header_rule = -3;   // the rule over the body
constexpr int summary = -4;       // what still needs a mode
constexpr int budget = -5;        // the budget line
constexpr int hints = -6;         // the key hints
}  // namespace shed_last

struct Chrome {
    py::list lines;
    std::vector<int> shed;
    // For each row of a text wrapped to more than one row, the columns it
    // was wrapped to (0 for a line of its own), and whether the row goes on
    // from the one before it.
    std::vector<Py_ssize_t> wrapped_to;
    std::vector<char> continues;
    void add(py::handle line, int rank = 0, Py_ssize_t columns = 0, bool goes_on = false) {
        lines.append(line);
        shed.push_back(rank);
        wrapped_to.push_back(columns);
        continues.push_back(goes_on ? 1 : 0);
    }
};
// Adds `line` wrapped to `columns` cells, the first row with the shed rank
// `first_rank`, each row after it after `hang` blanks and with the rank
// `later_rank`.
void add_wrapped(Chrome &chrome, py::handle line, Py_ssize_t columns, Py_ssize_t hang, int later_rank = 0,
                 int first_rank = 0);
// The whole text of the selected row, when the width cut it, in the footer:
// a window too short for all its rows keeps the first.
void add_detail(Chrome &footer, py::handle detail, Py_ssize_t columns);

// Leaves out chrome lines by their ranks while the body of `body_lines`
// one-row lines would get fewer than a few rows in a window of `lines` rows.
void shed_chrome(Chrome &head, Chrome &foot, Py_ssize_t lines, Py_ssize_t body_lines);

// The marks over and under a window of the body.
py::str more_above_mark();
py::str more_below_mark();

}  // namespace rai::cfg
