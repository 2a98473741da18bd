// Writing a file whole: the one writer of every configuration file the
// package writes. A new file beside the destination is flushed and renamed
// over it, so that a reader, or a crash, finds the old content or the new,
// never a part; the folder is flushed after the rename because the rename is
// not on disk until its folder is. A replaced file keeps its permission bits
// (set on the new file before any content is in it) and, where the process
// may give them, its owner and group. Errors name the destination, never the
// temporary beside it.
#pragma once

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

// The names of the new files beside `target` that a writer (or a check, for
// its probe) tries in turn: a shortened base, the process and an attempt
// number, whatever the length of the destination's name.
class TemporaryNames {
  public:
    explicit TemporaryNames(py::handle target);
    py::object at(int attempt) const;
    // How many names are tried before a taken name is an error.
    static constexpr int kAttempts = 1000;

  private:
    py::object prefix_;
};

// What a write needs to know of its destination, found before it writes: no
// Python code runs once the write has begun.
struct Destination {
    explicit Destination(py::handle path);
    py::object path;      // as given: the name in every error
    py::object target;    // the file written there (a link followed)
    py::object identity;  // file_identity of the target: one file, one text
    py::object folder;    // the target's folder
    TemporaryNames names;
};

// The text of a configuration document as it is written: indented JSON
// ending in a line end. A value JSON cannot hold (NaN, an infinity) raises a
// ValueError "<subject> cannot hold the configuration (...); <outcome>";
// one of no JSON kind, the host's TypeError.
py::object json_text(py::handle document, py::handle subject, py::handle outcome);

// Bytes as a text-mode open in the platform's default encoding writes this
// text (line ends as the platform's).
py::bytes encoded(py::handle text);

// Write `data` (bytes) whole at the destination, as described above. The
// destination must be missing or a regular file that the user may write, not
// mounted on its own: anything else is refused (see refuse_no_file) before
// anything is made. `previous`, a stat result when given, is the status the
// new file keeps instead of the replaced file's (the put back of a save).
// While a save is open, the write is reported to it.
void write_whole(const Destination &destination, py::handle data, py::handle subject, py::handle outcome,
                 py::handle previous = py::handle());

// json_text, encoded and written whole at `path`; errors name the path.
void write_json(py::handle path, py::handle document, py::handle outcome);

// One read, merge and write of the configuration file at `path`, as one step
// against every other writer (FolderHold): the document the file holds (see
// read_object; None where there is no file) goes to `change`, and what that
// returns is written as write_json writes it; nothing is written when it
// returns None.
void update_json(py::handle path, py::handle change, py::handle outcome,
                 PyObject *not_an_object = PyExc_ValueError);

}  // namespace rai::files
