// Recurring marks of the screens: the tab bar, the mode verb, the mode block
// and the five-column marker at the front of every Targets row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../../_py/py.h"
#include "../targets/modes.h"
#include "styled.h"

namespace rai::cfg {

namespace py = pybind11;

py::object render_tab_bar(py::object active_screen);
py::object mode_verb(py::object mode);
py::object make_target_marker(py::object entry, py::object record);
py::object make_block(py::object mode);

// Which blocks a display draws while colours are off: "██" for every mode,
// as the namespace's functions do, or a frame's, a pattern for each mode.
enum class Blocks { alike, patterned };

// make_target_marker's display: the marker of a Targets row, five cells.
Styled target_marker(py::handle entry, py::handle record, Blocks blocks = Blocks::alike);
// The same marker by what it depends on: the entry's in_replaced and
// own-parameter test and the record's mode and source; each kind made once.
class MarkerCache {
  public:
    explicit MarkerCache(Blocks blocks) : blocks_(blocks) {}
    const Styled &marker(bool in_replaced, bool owns_params, Mode mode, ModeSource source);

  private:
    Blocks blocks_;
    std::optional<Styled> made_[8];
};

// "✎": what is set otherwise than it would be by itself. It marks a
// Targets row whose module has Overrides (in the cell after its block), and
// a setting whose value is not the default its description names.
extern const char kEditedMark[];

// "✎ name: the default is 5": what the line under the rows says of a
// setting marked as not its default.
Styled default_note(const py::object &setting_name);

// The two-cell block of a mode: "██" in the mode's colour or, patterned
// while colours are off, a pattern of the mode's own ("██" ramulate, "░░"
// track).
Styled mode_block(py::handle mode, Blocks blocks);
// The block of a module that needs a mode: "██" in the attention colour or,
// patterned while colours are off, "!!".
Styled attention_block(Blocks blocks);

// The lines of a frame's chrome, fitted to `columns` cells.

// render_tab_bar's line: "Targets" lit when `targets`, else "Run settings".
Styled tab_bar(bool targets);
// The tab bar: the gap narrows, then "[Tab] switch panel" goes, then "? help".
Styled tab_bar_line(const char *active_screen, Py_ssize_t columns);
// The rule under a header or over a footer: HR, cut to a narrow window and
// drawn on across a wide one (HR itself at kUnlimited), with `label` (when
// not empty) set into its right end.
Styled rule_line(Py_ssize_t columns, const std::string &label = std::string());
// "row k of n": where the cursor stands among the rows.
std::string row_position(Py_ssize_t selected, Py_ssize_t rows);
// A setting's name and what it does, dimmed: the line that stands for the
// key hints while a setting is described.
Styled description_line(const py::object &describe_name);
// A dimmed line of key hints: groups that go whole, lowest order first (0
// stays), each holding the blanks that part it from the group before.
struct Hint {
    const char *text;
    int order;
};
Styled hints_line(const std::vector<Hint> &hints, Py_ssize_t columns);

}  // namespace rai::cfg
