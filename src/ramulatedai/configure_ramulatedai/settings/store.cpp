#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace rai::cfg {

using namespace pybind11::literals;

namespace {

// Characters of the destination's name kept in its temporary file's name.
constexpr Py_ssize_t kTemporaryBaseLength = 32;

// The kind of a folder, told apart from the other nodes that are no file.
constexpr const char *kFolder = "a folder";

// The deepest nesting of arrays and objects a configuration file may hold.
// The host's JSON parser recurses once per level: a fixed limit, far above
// what any settings file needs, keeps a deep file from exhausting the stack
// whatever recursion limit the host has set.
constexpr Py_ssize_t kMaxJsonDepth = 500;

py::object os_path() { return host::ns("os").attr("path"); }

bool exists(py::handle path) { return host::truth(os_path().attr("exists")(path)); }

bool is_true(const py::object &value) { return host::truth(value); }

}  // namespace

py::object status_of(py::handle path) {
    try {
        return host::ns("os").attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return py::object();
        throw;
    }
}

// The file a save to `path` writes: the file a symbolic link points at, so
// that the link stays.
py::object written_file(py::handle path) {
    py::object paths = os_path();
    if (host::truth(paths.attr("islink")(path))) return paths.attr("realpath")(path);
    return py::reinterpret_borrow<py::object>(path);
}

// What a destination is when it exists but is no regular file (a symbolic
// link is followed): "a folder", "a named pipe", ... Nothing for a regular
// file and for a path that does not exist or cannot be examined, which the
// steps after this one report. Found without opening it: opening a named
// pipe waits for a writer, and a device is no place for a configuration.
std::optional<const char *> special_kind(py::handle path) {
    py::object status = status_of(path);
    if (!status) return std::nullopt;
    switch (status.attr("st_mode").cast<unsigned long>() & S_IFMT) {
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

namespace {

// The error of a folder where a file is wanted, as opening it would give.
py::object is_a_folder_error(py::handle path) {
    py::int_ code(EISDIR);
    return py::handle(PyExc_IsADirectoryError)(code, host::ns("os").attr("strerror")(code), path);
}

// A save never reads or replaces a destination that is no regular file:
// the node stays as it was.
void refuse_special_destination(py::handle path) {
    auto kind = special_kind(path);
    if (!kind) return;
    if (*kind == kFolder) {
        PyErr_SetObject(PyExc_IsADirectoryError, is_a_folder_error(path).ptr());
        throw py::error_already_set();
    }
    host::raise(PyExc_OSError, "Cannot merge module settings into " + py::repr(path).cast<std::string>() +
                                   ": it is " + *kind + ", not a regular file; it was left as it was.");
}

// Give a new file that replaces another the owner and the group of the
// replaced one (`status`), as far as the process may: root may give both,
// another user a group of its own. Where it may not, the new file stays the
// process's own, as any file it creates.
void keep_owner(py::handle fd, py::handle status) {
    py::object os = host::ns("os");
    auto fchown = host::getattr_opt(os, "fchown");
    if (!fchown) return;
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    py::object own = os.attr("fstat")(fd);
    bool same_group = py::object(own.attr("st_gid")).equal(gid);
    if (py::object(own.attr("st_uid")).equal(uid) && same_group) return;
    try {
        (*fchown)(fd, uid, gid);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (same_group) return;
    try {
        (*fchown)(fd, py::int_(-1), gid);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Remove a file that a writer or a check made itself, while it still has
// the name it was made under; an interrupt meanwhile does not cut the removal
// short, and is raised once it is done.
void discard(py::handle path) {
    bool interrupted = false;
    while (true) {
        try {
            host::ns("os").attr("unlink")(path);
            break;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                interrupted = true;
                continue;
            }
            if (!e.matches(PyExc_OSError)) throw;
            break;  // gone already, or not removable: nothing more to do
        }
    }
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

// The name of the new file that replaces `target` while it is written,
// beside it: a shortened base, the process and an attempt number, whatever
// the length of the destination's name.
py::object temporary_name(py::handle target, int attempt) {
    py::object os = host::ns("os");
    py::object paths = os.attr("path");
    py::str short_base = host::substring(host::str(paths.attr("basename")(target)), 0, kTemporaryBaseLength);
    return paths.attr("join")(
        paths.attr("dirname")(target),
        host::join({py::str("."), short_base, py::str("."), host::str(os.attr("getpid")()), py::str("."),
                    host::str(py::int_(attempt)), py::str(".tmp")}));
}

// Create a new file beside `target` under a name that no other file has,
// opened through `opener` as text or, with `binary`, as bytes; returns its
// path and the open file. A name taken by another file is skipped; any
// other failure removes what was made of the new file (the file is made
// before it is wrapped for text, and an interrupt can come in between) and
// names `shown`, the destination, when the folder cannot take the new file.
std::pair<py::object, py::object> new_file_beside(py::handle target, py::handle opener, py::handle shown,
                                                  bool binary) {
    py::object os = host::ns("os");
    for (int attempt = 0;; ++attempt) {
        py::object temporary = temporary_name(target, attempt);
        try {
            return {temporary, open_file(temporary, binary ? "xb" : "x", opener)};
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 1000) continue;
            if (e.matches(PyExc_FileExistsError)) throw;
            // The name was free, so whatever stands under it now is this
            // attempt's own.
            discard(temporary);
            if (!e.matches(PyExc_OSError) || host::is_none(e.value().attr("errno"))) throw;
            py::object named = os.attr("error")(e.value().attr("errno"), e.value().attr("strerror"), shown);
            PyException_SetCause(named.ptr(), e.value().inc_ref().ptr());
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(named.ptr())), named.ptr());
            throw py::error_already_set();
        }
    }
}

// Close a file after a failure, keeping the failure that is on its way.
void close_quietly(py::object &file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

}  // namespace

py::object read_whole(py::handle path, const char *mode) {
    py::object file = open_file(path, mode);
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    return text;
}

namespace {

py::object read_text(py::handle path) { return read_whole(path, "r"); }

[[noreturn]] void raise_unmergeable(py::error_already_set &e, py::handle path,
                                    PyObject *type = PyExc_ValueError) {
    std::string message = "Cannot merge module settings into " + py::repr(path).cast<std::string>() + ": " +
                          host::error_text(e) + "; the file was left unchanged.";
    py::raise_from(e, type, message.c_str());
    throw py::error_already_set();
}

// Whether JSON text nests arrays and objects more than kMaxJsonDepth levels
// deep; brackets inside strings (escaped quotation marks included) do not
// count. One pass over the characters. Text that is not a str is left to
// the parser.
bool nested_too_deeply(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) != 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t depth = 0;
    bool in_string = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character, a quotation mark or not
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Why JSON text too deep to parse is refused, in the stand-in loader's words.
std::string too_deep_text() {
    return "it is nested too deeply to be read (arrays and objects more than " +
           std::to_string(kMaxJsonDepth) + " levels deep)";
}

// Refuse JSON text nested deeper than a configuration file may be, before
// the host's parser recurses into it.
void check_depth(py::handle text) {
    if (nested_too_deeply(text)) host::raise(PyExc_ValueError, too_deep_text());
}

// json.loads that takes only what strict JSON holds: NaN and the
// infinities (which the module's json would read as numbers, and which
// nothing can write back as JSON) raise a ValueError, and so does text
// nested too deeply.
py::object strict_json_loads(py::handle text) {
    check_depth(text);
    py::cpp_function refuse_constant([](py::str name) -> py::object {
        host::raise(PyExc_ValueError, name.cast<std::string>() + " is not a number JSON allows");
    });
    py::cpp_function finite_float([](py::str literal) -> py::object {
        py::object number = host::steal(PyNumber_Float(literal.ptr()));
        if (std::isinf(PyFloat_AsDouble(number.ptr())))
            host::raise(PyExc_ValueError, literal.cast<std::string>() + " is too large for a number");
        return number;
    });
    return host::ns("json").attr("loads")(text, "parse_constant"_a = refuse_constant,
                                          "parse_float"_a = finite_float);
}

// The document a save merges into. A missing file, an empty one or one of
// blanks only starts from an empty object. A file that exists but cannot be
// read or parsed is never replaced: the save fails and names the file.
py::object read_destination(py::handle path) {
    if (!exists(path)) return py::dict();
    py::object text;
    try {
        text = read_text(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) {
            if (!host::is_none(e.value().attr("filename"))) throw;
            py::object named =
                py::handle(PyExc_OSError)(e.value().attr("errno"), e.value().attr("strerror"), path);
            PyException_SetCause(named.ptr(), e.value().inc_ref().ptr());
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(named.ptr())), named.ptr());
            throw py::error_already_set();
        }
        if (e.matches(PyExc_ValueError)) raise_unmergeable(e, path);
        throw;
    }
    if (!host::truth(text.attr("strip")())) return py::dict();
    try {
        return strict_json_loads(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) raise_unmergeable(e, path);
        throw;
    }
}

}  // namespace

// Write `content` to `path` so that the file is either the old one or the
// new one, never a part: a temporary file beside it, flushed to disk, then
// moved over the destination. A symbolic link keeps pointing at its file. The
// temporary file is created as any new file is (0666 less the umask) or,
// when it replaces a file, with that file's permissions from the start, so
// that the new content is never readable by more people than the old.
void replace_file(py::handle path, py::handle content, py::handle previous) {
    py::object os = host::ns("os");
    py::object target = written_file(path);
    // Moving a new file into place would get past a destination that the
    // user made read-only; refuse it the way opening it for writing would.
    bool replaces = exists(target);
    if (replaces && !host::truth(os.attr("access")(target, os.attr("W_OK")))) {
        py::int_ code(EACCES);
        py::object refused = py::handle(PyExc_PermissionError)(code, os.attr("strerror")(code), path);
        PyErr_SetObject(PyExc_PermissionError, refused.ptr());
        throw py::error_already_set();
    }
    py::object status = py::none();
    if (previous && !host::is_none(previous))
        status = py::reinterpret_borrow<py::object>(previous);
    else if (replaces)
        status = os.attr("stat")(target);
    bool keeps = !host::is_none(status);
    py::object mode =
        keeps ? py::object(status.attr("st_mode")) & py::int_(07777) : py::object(py::int_(0666));
    py::object create_mode = mode & py::int_(0777);
    py::cpp_function opener([create_mode](py::object file, py::object flags) {
        return host::ns("os").attr("open")(file, flags, create_mode);
    });

    auto [temporary, file] = new_file_beside(target, opener, path, PyBytes_Check(content.ptr()));
    try {
        // The same people can read the new file as could read the old one.
        if (keeps) keep_owner(file.attr("fileno")(), status);
        file.attr("write")(content);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        if (keeps) {
            // The umask may have taken bits of the replaced file's away.
            try {
                os.attr("chmod")(temporary, mode);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        os.attr("replace")(temporary, target);
    } catch (...) {
        close_quietly(file);
        // Not moved into place, so still under its own name.
        discard(temporary);
        throw;
    }
}

namespace {

// --- What the save check makes, and takes away again ------------------------

// The append-only flags in a stat result's st_flags where the platform gives
// them (BSD, macOS): the host's stat.UF_APPEND and stat.SF_APPEND.
constexpr unsigned long kStatAppendFlags = 0x00000004UL | 0x00040000UL;

// Whether the file or folder at `path` is append-only (nothing in the folder
// can be renamed or removed, the file cannot be replaced), asked without
// making anything; nothing where the platform or the file system cannot tell.
std::optional<bool> append_only(py::handle path, bool is_folder) {
    py::object status = status_of(path);
    if (!status) return std::nullopt;
    if (auto flags = host::getattr_opt(status, "st_flags"))
        return (flags->cast<unsigned long>() & kStatAppendFlags) != 0;
#ifdef __linux__
    py::object native = host::steal(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(native.ptr())) native = host::steal(PyUnicode_EncodeFSDefault(native.ptr()));
    const char *name = PyBytes_AsString(native.ptr());
    if (name == nullptr) throw py::error_already_set();
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0));
    if (fd < 0) return std::nullopt;
    int flags = 0;
    int asked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    if (asked != 0) return std::nullopt;
    return (flags & FS_APPEND_FL) != 0;
#else
    (void)is_folder;
    return std::nullopt;
#endif
}

py::str append_only_folder_refusal(py::handle folder) {
    return host::join({py::str("its folder "), py::repr(folder),
                       py::str(" is append-only (nothing in it can be renamed or removed), so a save cannot "
                               "move its new file into place")});
}

// A file or folder that a check made, or was making when it was cut short.
struct Made {
    py::object path;
    bool folder;
};

// How often a removal that an interrupt cut short is tried again.
constexpr int kRemovalAttempts = 100;

// Remove a file or folder that a check made; the reason when it cannot be
// removed. A file is removed only while it is the empty regular file that
// the check made: an interrupt can come after the file was made and before
// the check knew.
std::optional<py::str> take_away(const Made &made) {
    py::object os = host::ns("os");
    try {
        if (made.folder) {
            os.attr("rmdir")(made.path);
        } else {
            py::object status = os.attr("lstat")(made.path);
            bool regular = (status.attr("st_mode").cast<unsigned long>() & S_IFMT) == S_IFREG;
            if (regular && !host::truth(status.attr("st_size"))) os.attr("unlink")(made.path);
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return std::nullopt;
        if (!e.matches(PyExc_OSError)) throw;
        py::str strerror = host::str(e.value().attr("strerror"));
        if (made.folder)
            return host::join({py::str("the folder "), py::repr(made.path),
                               py::str(" made for this check could not be removed again ("), strerror,
                               py::str(")")});
        py::object folder = os.attr("path").attr("dirname")(made.path);
        if (!host::truth(folder)) folder = py::str(".");
        return host::join({py::str("its folder "), py::repr(folder),
                           py::str(" lets no file in it be removed ("), strerror,
                           py::str("), so a save cannot move its new file into place; "), py::repr(made.path),
                           py::str(" was left there")});
    }
    return std::nullopt;
}

// Run `make(made)`, which records in `made` each file or folder it creates
// just before it creates it, and returns a refusal or nothing; then take
// everything in `made` away again, last first, on every way out. An
// interrupt (a KeyboardInterrupt, a signal handler's exception) or any other
// error is raised once that is done; an interrupt of a removal is kept in the
// same way and the removal tried again. Any call into the host can raise a
// pending interrupt, so every one of them from the first creation to the
// last removal lies inside a `try` here. Returns the reason why something
// made cannot be removed, else the refusal of `make`.
template <class Make>
std::optional<py::str> made_and_taken_away(Make make) {
    std::vector<Made> made;
    std::optional<py::str> refusal, stuck;
    std::exception_ptr pending;
    try {
        refusal = make(made);
    } catch (...) {
        pending = std::current_exception();
    }
    for (int attempt = 0; !made.empty() && attempt < kRemovalAttempts; ++attempt) {
        try {
            while (!made.empty()) {
                std::optional<py::str> reason = take_away(made.back());
                if (!stuck) stuck = reason;
                made.pop_back();
            }
        } catch (...) {
            if (!pending) pending = std::current_exception();
        }
    }
    if (pending) std::rethrow_exception(pending);
    return stuck ? stuck : refusal;
}

// Make a new file beside the existing `target`, under the name the writers'
// temporary file would have (or the next free one), and close it; the
// refusal when its folder cannot take it.
std::optional<py::str> probe_beside(py::handle target, std::vector<Made> &made) {
    py::object os = host::ns("os");
    py::object directory = os.attr("path").attr("dirname")(target);
    py::object flags = os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_WRONLY");
    for (int attempt = 0;; ++attempt) {
        py::object probe = temporary_name(target, attempt);
        made.push_back({probe, false});
        py::object handle;
        try {
            handle = os.attr("open")(probe, flags, py::int_(0600));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            made.pop_back();  // nothing was made
            if (e.matches(PyExc_FileExistsError) && attempt < 1000) continue;
            py::object folder = host::truth(directory) ? directory : py::str(".");
            return host::join({py::str("its folder "), py::repr(folder),
                               py::str(" cannot take the new file that would replace it ("),
                               host::str(e.value().attr("strerror")), py::str(")")});
        }
        os.attr("close")(handle);
        return std::nullopt;
    }
}

// Make the `missing` folders and the new file `target` as a save would; the
// refusal when one of them cannot be made.
std::optional<py::str> probe_new(py::handle target, const py::list &missing, std::vector<Made> &made) {
    py::object os = host::ns("os");
    try {
        for (py::handle each : missing) {
            made.push_back({py::reinterpret_borrow<py::object>(each), true});
            try {
                os.attr("mkdir")(each);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                made.pop_back();  // nothing was made
                // "fresh/." and "fresh/.." are there once "fresh" is, as a
                // save's making of the folders finds them.
                if (!e.matches(PyExc_FileExistsError) || !host::truth(os.attr("path").attr("isdir")(each)))
                    throw;
            }
        }
        made.push_back({py::reinterpret_borrow<py::object>(target), false});
        py::object handle;
        try {
            py::object flags = os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_WRONLY");
            handle = os.attr("open")(target, flags, py::int_(0666));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_OSError)) made.pop_back();
            throw;
        }
        os.attr("close")(handle);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return host::str(e.value());
    }
    return std::nullopt;
}

// Why the writers could not put a new file in the place of the existing file
// `target`, or nothing. Their rename decides: it takes the old file's name
// from its folder, and it moves their new file there.
std::optional<py::str> replacement_refusal(py::handle target) {
    py::object os = host::ns("os");
    py::object folder = os.attr("path").attr("dirname")(target);
    if (!host::truth(folder)) folder = py::str(".");
    py::object status, folder_status;
    try {
        status = os.attr("stat")(target);
        folder_status = os.attr("stat")(folder);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return host::str(e.value());
    }
    if (append_only(target, false).value_or(false))
        return py::str("it is append-only, so a save cannot put a new file in its place");
    // In a folder with the sticky bit only the owner of a file, the owner of
    // the folder and root may take the file's name away.
    auto geteuid = host::getattr_opt(os, "geteuid");
    if ((folder_status.attr("st_mode").cast<unsigned long>() & S_ISVTX) && geteuid) {
        py::object euid = (*geteuid)();
        if (!euid.equal(py::int_(0)) && !euid.equal(status.attr("st_uid")) &&
            !euid.equal(folder_status.attr("st_uid")))
            return host::join({py::str("it belongs to another user, and its folder "), py::repr(folder),
                               py::str(" has the sticky bit, so only the owner of the file or of the folder "
                                       "can replace it")});
    }
    if (append_only(folder, true).value_or(false)) return append_only_folder_refusal(folder);
    return made_and_taken_away([&](std::vector<Made> &made) { return probe_beside(target, made); });
}

}  // namespace

py::object open_file(py::handle path, const char *mode, py::handle opener) {
    PyObject *bound = PyDict_GetItemString(host::namespace_slot(), "open");
    py::object open_fn =
        bound ? py::reinterpret_borrow<py::object>(bound) : py::module_::import("builtins").attr("open");
    if (opener) return open_fn(path, mode, "opener"_a = opener);
    return open_fn(path, mode);
}

py::object read_json_document(py::handle path) {
    py::object file = open_file(path, "r");
    py::object document;
    try {
        document = host::ns("json").attr("load")(file);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    return document;
}

py::object load_existing_module_settings() {
    py::object config_file = host::nvc().attr("get_config_file")();
    py::object run_config = host::nvc().attr("get_run_config_path")();
    py::dict result;
    for (const py::object &source : {config_file, run_config}) {
        if (!is_true(source) || !exists(source)) continue;
        try {
            // A source that is no regular file holds no saved settings; a
            // named pipe is not opened, it would wait for a writer.
            if (special_kind(source)) continue;
            py::object text = read_text(source);
            check_depth(text);
            py::object document = host::ns("json").attr("loads")(text);
            py::object saved = document.attr("get")("module_settings", py::dict());
            if (!PyDict_Check(saved.ptr())) continue;
            for (auto [scope_key, values] : py::reinterpret_borrow<py::dict>(saved)) {
                if (!PyDict_Check(values.ptr())) continue;
                PyObject *copy = PyDict_Copy(values.ptr());
                if (copy == nullptr) throw py::error_already_set();
                result[scope_key] = py::reinterpret_steal<py::object>(copy);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return std::move(result);
}

py::list missing_folders(py::handle path) {
    py::object paths = os_path();
    py::list missing;
    py::object folder = paths.attr("dirname")(path);
    while (host::truth(folder) && !exists(folder)) {
        missing.insert(0, folder);
        py::object parent = paths.attr("dirname")(folder);
        if (parent.equal(folder)) break;
        folder = parent;
    }
    return missing;
}

py::list save_destinations(bool overwrite_config_file) {
    py::list destinations;
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) destinations.append(run_config);
    if (overwrite_config_file) {
        py::object config_file = host::nvc().attr("get_config_file")();
        if (is_true(config_file)) {
            int present = PySequence_Contains(destinations.ptr(), config_file.ptr());
            if (present < 0) throw py::error_already_set();
            if (present == 0) destinations.append(config_file);
        }
    }
    return destinations;
}

bool config_file_is_run_config() {
    py::object config_file = host::nvc().attr("get_config_file")();
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (!is_true(config_file) || !is_true(run_config)) return false;
    py::object paths = os_path();
    auto resolved = [&](const py::object &path) {
        return paths.attr("realpath")(paths.attr("expanduser")(path));
    };
    return resolved(config_file).equal(resolved(run_config));
}

py::object persist_module_settings_updates(py::object module_settings_overrides,
                                           py::object overwrite_config_file) {
    if (!host::truth(module_settings_overrides)) return py::none();

    for (py::handle destination : save_destinations(host::truth(overwrite_config_file))) {
        refuse_special_destination(destination);
        py::object document = read_destination(destination);
        py::object saved;
        try {
            saved = document.attr("get")("module_settings", py::dict());
        } catch (py::error_already_set &e) {
            // A JSON document that is no object has no settings to merge into.
            if (e.matches(PyExc_AttributeError)) raise_unmergeable(e, destination, PyExc_AttributeError);
            throw;
        }
        py::dict merged = PyDict_Check(saved.ptr()) ? py::reinterpret_borrow<py::dict>(saved) : py::dict();
        for (py::handle scope_key : module_settings_overrides) {
            PyObject *existing = PyDict_GetItemWithError(merged.ptr(), scope_key.ptr());
            if (existing == nullptr && PyErr_Occurred()) throw py::error_already_set();
            py::dict scope =
                existing && PyDict_Check(existing) ? py::reinterpret_borrow<py::dict>(existing) : py::dict();
            if (PyDict_Merge(scope.ptr(), py::object(module_settings_overrides[scope_key]).ptr(), 1) != 0)
                throw py::error_already_set();
            merged[scope_key] = scope;
        }
        document[py::str("module_settings")] = merged;

        // The whole text first, with its final newline: a value JSON cannot
        // hold (NaN and the infinities included) fails here, before any
        // directory or file is touched.
        py::object text;
        try {
            text = host::ns("json").attr("dumps")(document, "indent"_a = 2, "allow_nan"_a = false) +
                   py::str("\n");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError)) raise_unmergeable(e, destination);
            throw;
        }
        // The folder of the file written: a link that points into a folder
        // that does not exist yet is saved where it leads.
        py::object directory = os_path().attr("dirname")(written_file(destination));
        if (host::truth(directory)) host::ns("os").attr("makedirs")(directory, "exist_ok"_a = true);
        replace_file(destination, text);
    }
    return py::none();
}

std::optional<py::str> config_file_refusal(py::handle path) {
    py::object os = host::ns("os");
    py::object paths = os.attr("path");
    py::object target = written_file(path);
    auto reason = [](const char *text, const py::error_already_set &e) {
        return host::join({py::str(text), py::str(" ("), host::str(e.value()), py::str(")")});
    };
    auto kind = special_kind(target);
    py::object name = paths.attr("basename")(target);
    if ((kind && *kind == kFolder) || host::text_is(name, "") || host::text_is(name, ".") ||
        host::text_is(name, ".."))
        return py::str("it is a folder, not a file");
    if (exists(target)) {
        // Looked at before anything is opened: a named pipe would wait.
        if (kind) return py::str(std::string("it is ") + *kind + ", not a regular file");
        // Read as the writers read the file they merge into.
        py::object document;
        try {
            py::object text = read_text(path);
            if (nested_too_deeply(text)) return py::str(too_deep_text());
            document = host::truth(text.attr("strip")()) ? strict_json_loads(text) : py::dict();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_UnicodeDecodeError)) return reason("it cannot be read as text", e);
            if (e.matches(PyExc_RecursionError)) return py::str("it is nested too deeply to be read");
            if (e.matches(PyExc_ValueError)) return reason("it does not hold valid JSON", e);
            if (e.matches(PyExc_OSError)) return host::str(e.value());
            throw;
        }
        if (!PyDict_Check(document.ptr())) return py::str("it does not hold a JSON object");
        if (!host::truth(os.attr("access")(target, os.attr("W_OK")))) return py::str("it is read-only");
        return replacement_refusal(target);
    }

    // A new file: create it and its missing folders as a save would, then
    // take all of them away again.
    py::list missing = missing_folders(target);
    // Asked before anything is made: nothing made in an append-only folder
    // could be taken away again.
    py::object folder =
        paths.attr("dirname")(host::len(missing) > 0 ? py::object(missing[py::int_(0)]) : py::object(target));
    if (!host::truth(folder)) folder = py::str(".");
    if (append_only(folder, true).value_or(false)) {
        if (host::len(missing) == 0) return append_only_folder_refusal(folder);
        return host::join({py::repr(folder),
                           py::str(" is append-only (nothing in it can be removed), so the folder "),
                           py::repr(missing[py::int_(0)]),
                           py::str(" cannot be made for this check and taken away again; make it first")});
    }
    return made_and_taken_away([&](std::vector<Made> &made) { return probe_new(target, missing, made); });
}

py::object _config_target_path() {
    py::object config_file = host::nvc().attr("get_config_file")();
    if (is_true(config_file)) return config_file;
    py::object run_config = host::nvc().attr("get_run_config_path")();
    if (is_true(run_config)) {
        try {
            return os_path().attr("relpath")(run_config, host::ns("os").attr("getcwd")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return run_config;
        }
    }
    py::object save_name = host::nvc().attr("get_save_name")();
    py::str name = is_true(save_name) ? host::str(save_name) : py::str("NRV");
    return name + py::str("/") + name + py::str("_config.json");
}

}  // namespace rai::cfg
