// What stands at a path. Every look of the layer goes through here, and one
// rule holds for all of them: a path is missing when the system says there
// is no such file (ENOENT), and only then. A look-up that fails for another
// reason (EACCES, EIO, ELOOP, ENOTDIR, ...) is an error, never a missing
// file: a save that took it for one would replace a file it cannot see.
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace host = rai::host;

// os.fspath(path): the text (or bytes) of a path-like object.
py::object fs_path(py::handle path);

// os.stat(path) (a link followed), or nothing when there is no such file.
// Any other failure is the host's error, which names the path.
std::optional<py::object> look(py::handle path);

// The kind of a node that is no regular file ("a folder", "a named pipe",
// "a character device", ...), or nothing for a regular file.
std::optional<const char *> kind_of(const py::object &status);
extern const char *const kFolder;
bool is_folder(const std::optional<py::object> &status);

// A destination that is no regular file is never read nor replaced: a
// folder is the host's IsADirectoryError naming `path`; any other node an
// OSError "<subject> is a named pipe, not a regular file; <outcome>".
void refuse_no_file(py::handle path, const py::object &status, py::handle subject, py::handle outcome);

// The file that a save to `path` writes: the file a symbolic link points at,
// so that the link stays.
py::object written_file(py::handle path);

// The folder of `path`: its directory part, "." for a bare name.
py::object folder_of(py::handle path);

// The folders above `path` that do not exist yet, the outermost first: the
// ones a save to `path` makes. A look-up error of one of them is raised.
py::list missing_folders(py::handle path);

// Make one of those folders as a save does; false when it is there already
// (as "fresh/." and "fresh/.." are once "fresh" is). Any other failure is
// raised.
bool make_folder(py::handle folder);

// Whether the file at `path` (whose status is `status`, in the folder whose
// status is `folder_status`) is the root of a mount of its own, as a single
// file bind-mounted into a container is: no rename can put another file in
// its place (the kernel answers EBUSY). Asked of the kernel with statx
// (STATX_ATTR_MOUNT_ROOT), a direct system call since the host's os has none;
// where the kernel does not report that attribute, a file on another device
// than its folder counts (that finds a file mounted from another file
// system, not one bound from the same).
bool mounted_on_its_own(py::handle path, const py::object &status, const py::object &folder_status);
// The reason a file mounted on its own cannot take a save.
py::str mounted_reason(py::handle subject, py::handle outcome);

// Whether the file or folder at `path` (of status `status`) is append-only:
// nothing in the folder can be renamed or removed, the file cannot be
// replaced. Asked without making anything (the stat result's st_flags where
// the platform has them, else Linux's FS_IOC_GETFLAGS through the host's
// fcntl.ioctl); nothing where the platform or the file system cannot tell.
std::optional<bool> append_only(py::handle path, const py::object &status, bool folder);

}  // namespace rai::files
