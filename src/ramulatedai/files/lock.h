// One writer at a time in a folder. A save reads a configuration file,
// merges into it and renames a new file over it; two programs doing that at
// once would each rename over what the other merged. Every writer of the
// layer, in this process and in any other, therefore holds the folder of the
// file it writes for the whole of that step: an advisory lock (flock) on the
// folder itself, which the kernel drops when the holder closes it or dies,
// so that nothing is ever left beside the files. The folder and not the
// file: the rename puts a new file in the old one's place, and a lock on
// the old one would hold nothing for the next writer.
//
// A thread that holds a folder may take it again (a save's unit holds its
// folders while the writes of the save take them once more). A folder held
// elsewhere is waited for, with one line saying so; while waiting, a signal
// acts as its handler says (Ctrl-C raises KeyboardInterrupt), so that a
// holder that is stopped or stuck never keeps the user from cancelling. A
// file system that has no such locks is written unlocked, as before.
#pragma once

#include <memory>
#include <vector>

#include "../_py/py.h"
#include "write.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

class FolderHold {
  public:
    // Make the folders that `destination` lacks (each flushed in the folder
    // that holds it), then hold the folder of its file. When another holder
    // has it, `waiting` (a callable) is called with the line that says so,
    // or, without one, the line is printed on the layer's sys.stdout; then
    // the hold waits. The folder held is the one at the folder's name once
    // the wait is over: one that another writer removed meanwhile (its undo)
    // is made and held anew. A failure takes away the folders made.
    explicit FolderHold(const Destination &destination, py::handle waiting = py::handle());
    ~FolderHold();
    FolderHold(const FolderHold &) = delete;
    FolderHold &operator=(const FolderHold &) = delete;

    // Let go (once; the destructor does it otherwise). The last hold of a
    // folder takes away the folders that its first hold made and that stay
    // empty, innermost first; where one cannot be removed, the words for it
    // are added to `left` (without `left`, on a way out that went well, it
    // is left without a word).
    void release(std::vector<py::str> *left = nullptr);

    struct Held;

  private:
    std::shared_ptr<Held> held_;  // empty once let go
};

}  // namespace rai::files
