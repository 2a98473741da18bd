// The files of one save as they were before it. A save writes up to two
// files, each of them more than once (the configuration object's outputs,
// then the per-module settings); when one of those writes fails, the files
// that the save replaced are put back and the files and folders that it
// created are removed, so that a save that fails leaves every file as it
// found it.
#pragma once

#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

class SaveRollback {
  public:
    // Takes the state of each of `paths` now (a link is followed): missing,
    // with the folders a save would have to make for it, or a regular file
    // with its bytes and status, or a node that is no file (which no save
    // replaces). A file that cannot be read fails here, before anything is
    // written.
    explicit SaveRollback(const py::list &paths);

    // After `failure` in one of the save's writes: put every file back as
    // it was and raise the failure again. With more than one file, or where
    // a file could not be put back, its message also says what each file
    // holds; its type stays.
    [[noreturn]] void put_back(py::error_already_set &failure);

  private:
    struct File {
        py::object shown;   // the path as the configuration object gives it
        py::object target;  // the file written there
        bool existed = false;
        bool regular = false;
        py::object content;        // its bytes, for a regular file
        py::object status;         // its stat result, for a regular file
        py::list missing_folders;  // outermost first, for a missing file
    };
    std::vector<File> files_;
};

}  // namespace rai::cfg
