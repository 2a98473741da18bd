// One save as a unit. A save writes up to two files, each of them more than
// once (the configuration object's outputs, then the per-module settings).
// While its unit is open, every write of the layer reports to it what it
// wrote; when the save fails, the unit puts back what this save wrote and
// nothing else, and tells what each file holds afterwards, as read back.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "../_py/py.h"
#include "lock.h"
#include "write.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

class SaveUnit {
  public:
    // Takes the state of each of `paths` now, before the save's first write
    // (a link is followed; one file named twice, by same_file, is taken
    // once): missing, with the folders it lacks made for it (and taken away
    // again when the save leaves them empty); or a regular file, with
    // its bytes and status; or a node that is no regular file, which no
    // save replaces. A look-up error other than "no such file", a file that
    // cannot be read, and a file mounted on its own fail the save here,
    // naming the file, before anything is written. Then the unit is open.
    //
    // Before it looks at them, the unit holds the folders of all its files
    // (FolderHold, in one order for every process, so that two saves never
    // each wait for the other), until it is closed or undone: the save as a
    // whole is one step against every other writer. Where another writer
    // holds one, `waiting` (a callable, or None) is told so as FolderHold
    // tells it.
    SaveUnit(const py::list &paths, py::handle waiting);
    ~SaveUnit();
    SaveUnit(const SaveUnit &) = delete;
    SaveUnit &operator=(const SaveUnit &) = delete;

    // The save is done: later writes are no longer the unit's, and its
    // folders are let go.
    void close();

    // What each file holds now, where it changed since the unit last knew
    // it, is this save's: for a host whose own writes (its
    // persist_config_outputs) do not go through the layer, called once such
    // a write has returned. A file that cannot be read fails the save.
    void note_writes();

    // After `failure` (an exception instance) anywhere in the save: close
    // the unit and undo it, with the signals held. A file whose content is
    // what this save last wrote there is put back (by the same writer, with
    // its old permission bits, owner and group), or removed with the folders
    // made for it when the save created it; a file that holds
    // anything else was changed by another program and is left as it is.
    // Returns the error to raise: `failure` itself where there is nothing
    // to tell (one file, as it was; an interrupt), else an error of its kind
    // whose message starts with its text and says what each file holds, as
    // read back after the undo, and names whatever is left behind.
    py::object undo(py::handle failure);

    // The unit that is open, if any.
    static SaveUnit *open_unit();

    // For the writer, while the unit is open: before it writes a file (the
    // unit holds the folder of a file that the save did not name at its
    // start, and takes its state), once it has written `data` there, and
    // when it leaves a file or a folder behind.
    void before_write(const Destination &destination);
    void wrote(const py::object &identity, py::handle data);
    void left_behind(const py::str &words);

  private:
    enum class Before { missing, regular, other };
    struct File {
        explicit File(const Destination &where) : destination(where) {}
        Destination destination;
        std::unique_ptr<FolderHold> hold;  // while the unit is open, and through its undo
        Before before = Before::missing;
        py::object original;                 // its bytes, for a regular file
        py::object status;                   // its stat result, for a regular file
        py::object written;                  // what this save last wrote there, if it wrote
        std::optional<py::str> undo_failed;  // why putting it back failed
    };
    // Does the unit know the file (by same_file)?
    bool known(const Destination &destination) const;
    void record_before(File &file);
    // Later writes are no longer the unit's.
    void end_writes();
    void put_back(File &file);
    // Let go of every file's folder; the words for folders left behind go to `left`.
    void release_folders(std::vector<py::str> *left);

    std::vector<File> files_;
    std::vector<py::str> left_;
    bool open_ = false;
};

}  // namespace rai::files
