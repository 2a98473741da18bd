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
#include "styled.h"

namespace rai::cfg {

namespace py = pybind11;

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start, py::object focus);

// The scrolling body of a composition, as far as placing its window goes:
// the number of lines and the terminal rows each takes (at least 1).
class BodyRows {
  public:
    virtual ~BodyRows() = default;
    virtual Py_ssize_t total() = 0;
    virtual Py_ssize_t rows(Py_ssize_t index, Py_ssize_t columns) = 0;
};

// The body of a frame. The composer asks for the number of lines, for the
// rows of the lines it measures and for the lines of the window it shows,
// so a body whose lines are made on demand makes only those. Its lines are
// fitted to the width: one row each.
class BodySource : public BodyRows {
  public:
    virtual Styled line(Py_ssize_t index) = 0;
    Py_ssize_t rows(Py_ssize_t, Py_ssize_t) override { return 1; }
};

// A body of lines that are each one row wide already.
class FittedBody : public BodySource {
  public:
    explicit FittedBody(StyledRows lines) : lines_(std::move(lines)) {}
    Py_ssize_t total() override { return static_cast<Py_ssize_t>(lines_.size()); }
    Styled line(Py_ssize_t index) override { return lines_[static_cast<size_t>(index)]; }

  private:
    StyledRows lines_;
};

// The window of the body that a composition shows: lines [start, end).
// `focus` is none or a (start, end) pair of body lines, kept in view.
struct Window {
    Py_ssize_t start;
    Py_ssize_t end;
};
Window place_window(BodyRows &body, Py_ssize_t chrome_rows, Py_ssize_t window_start, py::handle focus,
                    const FrameSize &size);

// The composed lines of a frame of the given size and the window's start.
// A frame that is only laid out (`with_lines` false) moves its window as a
// drawn one does and makes no lines.
struct Composed {
    StyledRows lines;
    Py_ssize_t window_start;
};
Composed compose_lines(const StyledRows &header_lines, BodySource &body, const StyledRows &footer_lines,
                       Py_ssize_t window_start, py::handle focus, const FrameSize &size,
                       bool with_lines = true);

// The terminal rows that the header and the footer of a frame take.
Py_ssize_t chrome_rows(const StyledRows &header_lines, const StyledRows &footer_lines, Py_ssize_t columns);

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
    StyledRows lines;
    std::vector<int> shed;
    // For each row of a text wrapped to more than one row, the columns it
    // was wrapped to (0 for a line of its own), and whether the row goes on
    // from the one before it.
    std::vector<Py_ssize_t> wrapped_to;
    std::vector<char> continues;
    void add(Styled line, int rank = 0, Py_ssize_t columns = 0, bool goes_on = false) {
        lines.push_back(std::move(line));
        shed.push_back(rank);
        wrapped_to.push_back(columns);
        continues.push_back(goes_on ? 1 : 0);
    }
};
// Adds `line` wrapped to `columns` cells, the first row with the shed rank
// `first_rank`, each row after it after `hang` blanks and with the rank
// `later_rank`.
void add_wrapped(Chrome &chrome, const Styled &line, Py_ssize_t columns, Py_ssize_t hang, int later_rank = 0,
                 int first_rank = 0);
// The whole text of the selected row, when the width cut it, in the footer:
// a window too short for all its rows keeps the first.
void add_detail(Chrome &footer, const Styled &detail, Py_ssize_t columns);

// Leaves out chrome lines by their ranks while the body of `body_lines`
// one-row lines would get fewer than `few_rows` rows in a window of `lines`
// rows.
constexpr Py_ssize_t kFewBodyRows = 5;
void shed_chrome(Chrome &head, Chrome &foot, Py_ssize_t lines, Py_ssize_t body_lines,
                 Py_ssize_t few_rows = kFewBodyRows);

// The marks over and under a window of the body.
Styled more_above_mark();
Styled more_below_mark();

}  // namespace rai::cfg
