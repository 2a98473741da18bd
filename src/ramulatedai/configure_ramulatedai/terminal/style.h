// Colour and style codes: the spans every screen line is built from.
#pragma once

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object _ansi(py::object text, py::object code);
py::object color_text(py::object text, py::object hex_color);
py::object make_color_square(py::object hex_color);
py::object dim(py::object text);
py::object make_inverted_text(py::object text);
py::object strip_ansi(py::object text);
py::object render_text_with_cursor(py::object text, py::object cursor_index);

// The visible text of a line: the line itself when it holds no ESC (it then
// carries no style code), else its characters without the style codes.
py::object plain_text(py::handle line);

// The value of a hexadecimal digit of a colour, or -1 for any other
// character.
int hex_digit(Py_UCS4 c);

// Whether colour codes are made now (see ColourChoice).
bool colours_on();

// Decides whether colour codes are made (the 24-bit colours and the grey)
// for the length of a run: they are left out while a run started under
// NO_COLOR (set and not empty) lasts, and inverse video is no colour and
// stays. The environment is read as the run finds it, and what was decided
// before is put back when the run ends.
class ColourChoice {
  public:
    ColourChoice();
    ~ColourChoice();
    ColourChoice(const ColourChoice &) = delete;
    ColourChoice &operator=(const ColourChoice &) = delete;

  private:
    bool before_;
};

}  // namespace rai::cfg
