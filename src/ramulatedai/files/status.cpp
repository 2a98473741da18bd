/*
 * Classifies what stands at a path and decides how a save may replace it, mostly through the
 * host's os module, with a direct statx call on Linux. status_of is the look-up the rest build on:
 * only FileNotFoundError becomes an empty result, so the kind, mount and append-only checks get a
 * stat result for something that really exists. written_file follows a chain of symbolic links,
 * and written_file_identity resolves the folder part, giving the comparable name that
 * file_identity and same_file use. The folder helpers and require_writable prepare, check and
 * flush the place a file is saved to.
 */
#include "status.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "../_py/held_signals.h"
#include "errors.h"

namespace rai::files {

using namespace pybind11::literals;

// refuse_no_file recognises a folder by comparing the returned pointer with this constant, not the
// text, so kind_of must return this very object for S_IFDIR.
const char *const kFolder = "a folder";

namespace {

// The append-only flags in a stat result's st_flags where the platform gives
// them (BSD, macOS): the host's stat.UF_APPEND and stat.SF_APPEND.
constexpr unsigned long kStatAppendFlags = 0x00000004UL | 0x00040000UL;

// The links followed in a row before the chain counts as a loop, as the
// kernel's own limit.
constexpr int kMaxLinkHops = 40;

// The callers mask this with S_IFMT to keep only the type bits.
unsigned long mode_of(const py::object &status) { return status.attr("st_mode").cast<unsigned long>(); }

// The bytes of a path as the system calls take them.
py::bytes native(py::handle path) {
    py::object text = fs_path(path);
    // Bytes pass through unchanged; text is encoded with the file system encoding, so statx sees
    // the bytes os.stat would.
    if (PyBytes_Check(text.ptr())) return py::reinterpret_borrow<py::bytes>(text);
    return py::reinterpret_steal<py::bytes>(python::steal(PyUnicode_EncodeFSDefault(text.ptr())).release());
}

}  // namespace

// The C form of os.fspath: str and bytes come back as they are, any other path-like object through
// its __fspath__.
py::object fs_path(py::handle path) { return python::steal(PyOS_FSPath(path.ptr())); }

std::optional<py::object> status_of(py::handle path, bool follow_link) {
    try {
        // With follow_link false a dangling link still has a status. PermissionError, ELOOP and
        // the rest propagate, so an entry that cannot be looked up is never taken for a missing
        // one.
        return python::ns("os").attr(follow_link ? "stat" : "lstat")(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return std::nullopt;
        throw;
    }
}

std::optional<const char *> kind_of(const py::object &status) {
    // For example, mode 0o100644 masks to S_IFREG and gives nothing, and 0o040755 masks to S_IFDIR
    // and gives kFolder. A link appears only in an lstat result, and it then reads as "a special
    // file".
    switch (mode_of(status) & S_IFMT) {
        case S_IFREG:
            return std::nullopt;
        case S_IFDIR:
            return kFolder;
        case S_IFIFO:
            return "a named pipe";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "a special file";
    }
}

bool is_folder(const std::optional<py::object> &status) {
    // An empty optional, meaning no such file, counts as no folder.
    return status && (mode_of(*status) & S_IFMT) == S_IFDIR;
}

bool is_regular(const py::object &status) { return (mode_of(status) & S_IFMT) == S_IFREG; }

void refuse_no_file(py::handle path, const py::object &status, py::handle subject, py::handle outcome) {
    auto kind = kind_of(status);
    if (!kind) return;
    if (*kind == kFolder) {
        py::int_ code(EISDIR);
        // OSError(errno, strerror, filename) sets the errno and filename attributes and yields the
        // IsADirectoryError subclass.
        raise_object(
            py::handle(PyExc_IsADirectoryError)(code, python::ns("os").attr("strerror")(code), path));
    }
    raise_error(PyExc_OSError,
                reason_text(subject, py::str(std::string("is ") + *kind + ", not a regular file"), outcome));
}

py::object written_file(py::handle path) {
    py::object os = python::ns("os");
    py::object paths = os.attr("path");
    py::object current = py::reinterpret_borrow<py::object>(path);
    // hops counts the links already followed. With hops 0 through 39 a link is followed, so 40
    // links are followed and a 41st link raises ELOOP.
    for (int hops = 0;; ++hops) {
        std::optional<py::object> status = status_of(current, false);
        // A missing entry, including the end of a dangling link, ends the walk: the save then
        // creates the file the last link names.
        if (!status || (mode_of(*status) & S_IFMT) != S_IFLNK) return current;
        if (hops >= kMaxLinkHops) {
            py::int_ code(ELOOP);
            // The error names the path the caller gave, not the link where the chain was cut.
            raise_object(py::handle(PyExc_OSError)(code, os.attr("strerror")(code), path));
        }
        py::object leads_to = os.attr("readlink")(current);
        // A relative link is read from the link's own folder.
        if (!python::truth(paths.attr("isabs")(leads_to)))
            leads_to = paths.attr("join")(paths.attr("dirname")(current), leads_to);
        current = leads_to;
    }
}

namespace {

// The absolute name of `folder` with its links resolved; a folder that does
// not exist yet by its name under its nearest existing folder.
py::object resolved_folder(const py::object &folder) {
    py::object paths = python::ns("os").attr("path");
    try {
        // strict=True makes realpath raise for a missing component instead of returning a name for
        // it.
        return paths.attr("realpath")(folder, "strict"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object parent = folder_of(folder);
        // When folder_of no longer shortens the name (as with "."), the first error is re-raised,
        // which ends the recursion. For "new/sub" when only the working folder W exists, "."
        // resolves to W, which gives W/new and then W/new/sub.
        if (parent.equal(folder)) throw;
        // Folders a save makes are no links: ".." below them is read as text.
        return paths.attr("normpath")(
            paths.attr("join")(resolved_folder(parent), paths.attr("basename")(folder)));
    }
}

}  // namespace

py::object written_file_identity(py::handle target) {
    py::object paths = python::ns("os").attr("path");
    // Only the folder is resolved; the last name is kept so that a link at target is not followed
    // a second time.
    return paths.attr("join")(resolved_folder(folder_of(target)), paths.attr("basename")(target));
}

py::object file_identity(py::handle path) { return written_file_identity(written_file(fs_path(path))); }

// The comparison is Python ==, so a str path and a bytes path never count as the same file.
bool same_file(py::handle a, py::handle b) { return file_identity(a).equal(file_identity(b)); }

py::object folder_of(py::handle path) {
    py::object folder = python::ns("os").attr("path").attr("dirname")(path);
    if (python::truth(folder)) return folder;
    // The "." keeps the type of the input, so bytes paths stay bytes for later os calls.
    return PyBytes_Check(folder.ptr()) ? py::object(py::bytes(".")) : py::object(py::str("."));
}

py::list missing_folders(py::handle path) {
    py::object paths = python::ns("os").attr("path");
    py::list missing;
    py::object folder = paths.attr("dirname")(path);
    // Inserting at the front puts the outermost first. For "a/b/c.json" with neither folder
    // present, the result is ["a", "a/b"]. An empty dirname from a relative name stops the walk.
    while (python::truth(folder) && !status_of(folder)) {
        missing.insert(0, folder);
        py::object parent = paths.attr("dirname")(folder);
        if (parent.equal(folder)) break;
        folder = parent;
    }
    return missing;
}

bool make_folder(py::handle folder) {
    try {
        // The mode is 0777 less the umask.
        python::ns("os").attr("mkdir")(folder, 0777);
        return true;
    } catch (py::error_already_set &e) {
        // A FileExistsError is accepted only when a folder stands there now; a file of that name
        // re-raises the original error.
        if (!e.matches(PyExc_FileExistsError) || !is_folder(status_of(folder))) throw;
        return false;
    }
}

void sync_folder(py::handle folder, py::handle subject_path) {
    py::object os = python::ns("os");
    py::object fd;
    try {
        // O_DIRECTORY makes the open fail on anything that is not a folder.
        fd = os.attr("open")(folder, os.attr("O_RDONLY") | os.attr("O_DIRECTORY"));
    } catch (py::error_already_set &e) {
        raise_as_error_of(e, subject_path);
    }
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set &e) {
        // The descriptor is closed before this returns or raises.
        close_quietly(os, fd);
        if (error_number(e) == EINVAL) return;
        raise_as_error_of(e, subject_path);
    }
    close_as_error_of(os, fd, subject_path);
}

void require_writable(py::handle target, py::handle path) {
    py::object os = python::ns("os");
    if (python::truth(os.attr("access")(target, os.attr("W_OK")))) return;
    py::object fd;
    try {
        // O_NONBLOCK keeps the probe from blocking on a FIFO, and O_NOCTTY keeps it from taking a
        // terminal. Without O_TRUNC the file is left as it was.
        fd = os.attr("open")(target, os.attr("O_WRONLY") | os.attr("O_NONBLOCK") | os.attr("O_NOCTTY"));
    } catch (py::error_already_set &e) {
        raise_as_error_of(e, path);
    }
    // If the open succeeds after all, the descriptor is closed and the target counts as writable.
    close_as_error_of(os, fd, path);
}

bool mounted_on_its_own(py::handle path, const py::object &status, const py::object &folder_status) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx answer;
    py::bytes name = native(path);
    // AT_FDCWD reads a relative path from the working folder, and without AT_SYMLINK_NOFOLLOW a
    // link at path is followed.
    int asked =
        ::statx(AT_FDCWD, PyBytes_AS_STRING(name.ptr()), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &answer);
    // The bit is trusted only where stx_attributes_mask says the file system reports it.
    // Otherwise, or when statx fails, the device comparison below decides.
    if (asked == 0 && (answer.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (answer.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    // Callers pass the file's own status when the folder's is missing, so this comparison then
    // gives false.
    return !py::object(status.attr("st_dev")).equal(folder_status.attr("st_dev"));
}

py::str mounted_reason(py::handle subject, py::handle outcome) {
    return reason_text(
        subject,
        py::str("is mounted on its own (a bind mount), so a save cannot put a new file in its place"),
        outcome);
}

std::optional<bool> append_only(py::handle path, const py::object &status, bool folder) {
    // Where st_flags exists, the answer comes from the status alone, without opening anything.
    if (auto flags = python::getattr_opt(status, "st_flags"))
        return (flags->cast<unsigned long>() & kStatAppendFlags) != 0;
#ifdef __linux__
    py::object fcntl = python::ns("fcntl");
    if (python::is_none(fcntl)) return std::nullopt;
    py::object os = python::ns("os");
    // O_DIRECTORY makes the open fail on anything that is not a folder when a folder is being
    // asked about.
    int how = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    python::HeldSignals held;  // the descriptor is closed again whatever arrives
    py::object fd;
    try {
        fd = os.attr("open")(path, how);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // Failing to open means the answer is unknown, not false.
        return std::nullopt;
    }
    py::object answer;
    try {
        // The kernel reads and writes an int, whatever the request's size says.
        answer = fcntl.attr("ioctl")(fd, py::int_(static_cast<unsigned long>(FS_IOC_GETFLAGS)),
                                     py::bytes(std::string(sizeof(long), '\0')));
    } catch (py::error_already_set &e) {
        // A file system that does not support the request also gives nothing.
        close_quietly(os, fd);
        if (!e.matches(PyExc_OSError)) throw;
        return std::nullopt;
    }
    close_as_error_of(os, fd, path);
    std::string asked = answer.cast<std::string>();
    int flags = 0;
    if (asked.size() < sizeof flags) return std::nullopt;
    // The returned bytes are a copy of the buffer; its first sizeof(int) bytes, in native order,
    // hold the flags.
    std::memcpy(&flags, asked.data(), sizeof flags);
    return (flags & FS_APPEND_FL) != 0;
#else
    (void)path;
    (void)folder;
    return std::nullopt;
#endif
}

}  // namespace rai::files
