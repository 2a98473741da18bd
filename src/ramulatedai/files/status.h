// What stands at a path. A path is missing when the system says there is no
// such file (ENOENT), and only then: a save that took a failed look-up
// (EACCES, EIO, ELOOP, ...) for a missing file would replace a file it
// cannot see.
#pragma once

#include <optional>

#include "../_py/py.h"

namespace rai::files {

namespace py = pybind11;
namespace python = rai::python;

// os.fspath(path): the text (or bytes) of a path-like object.
py::object fs_path(py::handle path);

// The layer's one status function: os.stat(path), of the link itself with
// `follow_link` false, or nothing when there is no such file. Any other
// failure is the host's error, which names the path.
std::optional<py::object> status_of(py::handle path, bool follow_link = true);

// The kind of a node that is no regular file ("a folder", "a named pipe",
// "a character device", ...), or nothing for a regular file.
std::optional<const char *> kind_of(const py::object &status);
extern const char *const kFolder;
bool is_folder(const std::optional<py::object> &status);
bool is_regular(const py::object &status);

// A destination that is no regular file is never read nor replaced: a
// folder is the host's IsADirectoryError naming `path`; any other node an
// OSError "<subject> is a named pipe, not a regular file; <outcome>".
void refuse_no_file(py::handle path, const py::object &status, py::handle subject, py::handle outcome);

// The file that a save to `path` writes: where a symbolic link (a chain of
// them) at `path` leads, so that the link stays a link. Each link is read
// with readlink, whose errors are raised: a link taken for a plain file
// would be replaced by one.
py::object written_file(py::handle path);

// The one rule of "the same file": a save to `a` and a save to `b` write
// one file when the files they write (links followed) have the same name in
// the same folder, the folders' own links resolved. Decided on the paths
// as the layer opens them: no `~` is expanded. Two hard links are two
// files, since a save replaces the name it writes.
bool same_file(py::handle a, py::handle b);
// The text by which same_file compares: the absolute name of the written
// file, its folder's links resolved (folders not made yet by their names).
py::object file_identity(py::handle path);
// The same for a `target` that written_file has given already, so that its
// links are not followed twice.
py::object written_file_identity(py::handle target);

// The folder of `path`: its directory part, "." for a bare name.
py::object folder_of(py::handle path);

// The folders above `path` that do not exist yet, the outermost first: the
// ones a save to `path` makes.
py::list missing_folders(py::handle path);

// Make one of those folders; false when it is there already (as "fresh/."
// is once "fresh" is). Any other failure is raised.
bool make_folder(py::handle folder);

// Flush a folder's entries to disk, so that a file renamed or a folder made
// in it survives a crash. A file system that cannot flush a folder (EINVAL)
// is taken as it is; any other failure is raised, as an error of
// `subject_path`.
void sync_folder(py::handle folder, py::handle subject_path);

// Whether the file at `path` is the root of a mount of its own, as a single
// file bind-mounted into a container is: no rename can put another file in
// its place (EBUSY). Asked with statx (STATX_ATTR_MOUNT_ROOT), a direct
// system call since the host's os has none; where the kernel does not tell,
// a file on another device than its folder counts.
bool mounted_on_its_own(py::handle path, const py::object &status, const py::object &folder_status);
py::str mounted_reason(py::handle subject, py::handle outcome);

// Whether the file or folder at `path` is append-only (nothing in the
// folder can be renamed or removed, the file cannot be replaced): the stat
// result's st_flags where the platform has them, else FS_IOC_GETFLAGS
// through the host's fcntl.ioctl; nothing where it cannot be told.
std::optional<bool> append_only(py::handle path, const py::object &status, bool folder);

// Raise the host's error when the file at `target` cannot be written
// (PermissionError for one the user made read-only), naming `path`.
// os.access answers only yes or no: where it says no, an open for writing
// (which changes nothing) gives the reason, so that a disk's EIO is not
// told as a permission.
void require_writable(py::handle target, py::handle path);

}  // namespace rai::files
