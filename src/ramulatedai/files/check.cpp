#include "check.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "../_py/held_signals.h"
#include "errors.h"
#include "read.h"
#include "status.h"
#include "write.h"

namespace rai::files {

namespace {

// A file or folder that a check made.
struct Made {
    py::object path;
    bool folder;
};

py::str reason_with(const char *what, const py::object &path, const char *then,
                    const py::error_already_set &e) {
    return python::join({py::str(what), quoted_name(path), py::str(then),
                         python::str(e.value().attr("strerror")), py::str(")")});
}

// Why something the check made stays where it is.
py::str stuck_reason(const Made &made, const py::error_already_set &e) {
    if (made.folder)
        return reason_with("the folder ", made.path, " made for this check could not be removed again (", e);
    py::str reason = reason_with("its folder ", folder_of(made.path), " lets no file in it be removed (", e);
    return python::join({reason, py::str(", so a save cannot move its new file into place; "),
                         quoted_name(made.path), py::str(" was left there")});
}

// Run `make(made)`, which records in `made` each file or folder it creates
// once it has created it and returns a refusal or nothing; then take
// everything in `made` away again, last first, each once. Both run with the
// signals held, so that nothing cuts them short: an error of `make` is
// raised once everything is taken away. Returns the reason why something
// made cannot be removed, else the refusal of `make`.
template <class Make>
std::optional<py::str> made_and_taken_away(Make make) {
    py::object os = python::ns("os");
    std::vector<Made> made;
    std::optional<py::str> refusal, stuck;
    std::exception_ptr pending;
    {
        python::HeldSignals held;
        try {
            refusal = make(made);
        } catch (...) {
            pending = std::current_exception();
        }
        while (!made.empty()) {
            Made last = made.back();
            made.pop_back();
            try {
                os.attr(last.folder ? "rmdir" : "unlink")(last.path);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_FileNotFoundError)) continue;
                if (!e.matches(PyExc_OSError)) {
                    if (!pending) pending = std::current_exception();
                } else if (!stuck) {
                    stuck = stuck_reason(last, e);
                }
            }
        }
    }
    if (pending) std::rethrow_exception(pending);
    return stuck ? stuck : refusal;
}

// Make a new file under the name the writer's new file would have (or the
// next free one) and close it. A failure to make or to close it is raised.
void make_probe(const TemporaryNames &names, std::vector<Made> &made) {
    py::object os = python::ns("os");
    py::object flags = os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_WRONLY");
    for (int attempt = 0;; ++attempt) {
        py::object probe = names.at(attempt);
        py::object fd;
        try {
            fd = os.attr("open")(probe, flags, 0600);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError) && attempt + 1 < TemporaryNames::kAttempts) continue;
            throw;
        }
        made.push_back({probe, false});
        os.attr("close")(fd);
        return;
    }
}

// The probe beside an existing file; the refusal when its folder cannot
// take the file that would replace it.
std::optional<py::str> probe_beside(const py::object &folder, const TemporaryNames &names,
                                    std::vector<Made> &made) {
    try {
        make_probe(names, made);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return reason_with("its folder ", folder, " cannot take the new file that would replace it (", e);
    }
    return std::nullopt;
}

// The longest name that `folder` takes, in bytes, where the system tells.
std::optional<Py_ssize_t> longest_name(const py::object &folder) {
    auto pathconf = python::getattr_opt(python::ns("os"), "pathconf");
    if (!pathconf) return std::nullopt;
    try {
        py::object longest = (*pathconf)(folder, "PC_NAME_MAX");
        if (!python::is_int(longest) || longest.cast<Py_ssize_t>() <= 0) return std::nullopt;
        return longest.cast<Py_ssize_t>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

// Make the `missing` folders as a save would, and a new file beside
// `target` under a temporary name: the destination's own name is never made,
// so that a check cut short (a kill) leaves no empty file where a
// configuration is read. The one thing the temporary does not try, the
// length of the destination's own name, is asked of its folder.
std::optional<py::str> probe_new(const py::object &target, const py::list &missing, std::vector<Made> &made) {
    py::object os = python::ns("os");
    py::object folder = folder_of(target);
    try {
        for (py::handle each : missing)
            if (make_folder(each)) made.push_back({py::reinterpret_borrow<py::object>(each), true});
        if (auto longest = longest_name(folder)) {
            py::object name = os.attr("fsencode")(os.attr("path").attr("basename")(target));
            if (python::len(name) > *longest) {
                py::int_ code(ENAMETOOLONG);
                return python::str(py::handle(PyExc_OSError)(code, os.attr("strerror")(code), target));
            }
        }
        make_probe(TemporaryNames(target), made);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return python::str(error_of_file(e, target));
    }
    return std::nullopt;
}

py::str append_only_folder_refusal(const py::object &folder) {
    return python::join(
        {py::str("its folder "), quoted_name(folder),
         py::str(" is append-only (nothing in it can be renamed or removed), so a save cannot "
                 "move its new file into place")});
}

// Why the writer could not put a new file in the place of the existing file
// `target`, or nothing. Its rename decides: it takes the old file's name
// from its folder, and it moves the new file there.
std::optional<py::str> replacement_refusal(const py::object &target, const py::object &status) {
    py::object os = python::ns("os");
    py::object folder = folder_of(target);
    py::object folder_status = status_of(folder).value_or(status);
    if (mounted_on_its_own(target, status, folder_status)) return mounted_reason(py::str("it"), py::str(""));
    if (append_only(target, status, false).value_or(false))
        return py::str("it is append-only, so a save cannot put a new file in its place");
    // In a folder with the sticky bit only the owner of a file, the owner of
    // the folder and root may take the file's name away.
    auto geteuid = python::getattr_opt(os, "geteuid");
    if ((folder_status.attr("st_mode").cast<unsigned long>() & S_ISVTX) && geteuid) {
        py::object euid = (*geteuid)();
        if (!euid.equal(py::int_(0)) && !euid.equal(status.attr("st_uid")) &&
            !euid.equal(folder_status.attr("st_uid")))
            return python::join(
                {py::str("it belongs to another user, and its folder "), quoted_name(folder),
                 py::str(" has the sticky bit, so only the owner of the file or of the folder "
                         "can replace it")});
    }
    if (append_only(folder, folder_status, true).value_or(false)) return append_only_folder_refusal(folder);
    TemporaryNames names(target);
    return made_and_taken_away([&](std::vector<Made> &made) { return probe_beside(folder, names, made); });
}

std::optional<py::str> refusal_of(py::handle given) {
    py::object os = python::ns("os");
    py::object path = fs_path(given);
    py::object target = written_file(path);
    std::optional<py::object> status = status_of(target);
    py::object name = os.attr("path").attr("basename")(target);
    if (is_folder(status) || python::text_is(name, "") || python::text_is(name, ".") ||
        python::text_is(name, ".."))
        return py::str("it is a folder, not a file");
    if (status) {
        // Looked at before anything is opened: a named pipe would wait.
        if (auto kind = kind_of(*status))
            return py::str(std::string("it is ") + *kind + ", not a regular file");
        try {
            read_object(path, py::str("it"), py::str(""));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return python::str(e.value());
        }
        try {
            require_writable(target, path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            int number = error_number(e);
            if (number == EACCES || number == EPERM || number == EROFS) return py::str("it is read-only");
            return python::str(e.value());
        }
        return replacement_refusal(target, *status);
    }

    // A new file: create it and its missing folders as a save would, then
    // take all of them away again.
    py::list missing = missing_folders(target);
    py::object folder = folder_of(python::len(missing) > 0 ? py::object(missing[py::int_(0)]) : target);
    py::object folder_status = status_of(folder).value_or(py::none());
    // Asked before anything is made: nothing made in an append-only folder
    // could be taken away again.
    if (!python::is_none(folder_status) && append_only(folder, folder_status, true).value_or(false)) {
        if (python::len(missing) == 0) return append_only_folder_refusal(folder);
        return python::join({quoted_name(folder),
                             py::str(" is append-only (nothing in it can be removed), so the folder "),
                             quoted_name(missing[py::int_(0)]),
                             py::str(" cannot be made for this check and taken away again; make it first")});
    }
    return made_and_taken_away([&](std::vector<Made> &made) { return probe_new(target, missing, made); });
}

}  // namespace

std::optional<py::str> refusal(py::handle path) {
    // A failure of the system anywhere in the check is its reason, in one
    // line that names the file: never an error that ends the prompt.
    try {
        return refusal_of(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return python::str(e.value());
    }
}

}  // namespace rai::files
