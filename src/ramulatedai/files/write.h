// Writing a file whole: the one writer of every configuration file the
// package writes (the stand-in's outputs, the per-module settings, the put
// back of a save that failed).
//
// The content goes to a new file beside the destination, is flushed to disk,
// and the new file is renamed over the destination: the file is the old one
// or the new one, never a part, and nothing is left beside it. A symbolic
// link keeps pointing at its file, which is written. A replaced file keeps
// its permission bits (the new file is created with them, so that the new
// content is never readable by more people than the old; a failure to set
// them fails the write, the old file staying), and its owner and group where
// the process may give them: root both, another user a group of its own.
// Where the system says the process may not (EPERM, EINVAL), the new file
// stays the process's own, as any file it creates; any other failure to give
// them fails the write. A new file is created as any new file is (0666 less
// the umask), in the folders it needs, which are made. Every error names the
// destination, never the new file beside it; a new file or a folder that
// could not be removed again after a failure is named as left behind.
#pragma once

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace host = rai::host;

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
    py::object path;    // as given: the name in every error
    py::object target;  // the file written there (a link followed)
    py::object real;    // the target with every link resolved: one file, one name
    py::object folder;  // the target's folder
    py::list folders;   // the folders above the target that do not exist yet, outermost first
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

}  // namespace rai::files
