#include "write.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "../_py/held_signals.h"
#include "errors.h"
#include "lock.h"
#include "read.h"
#include "status.h"
#include "undo.h"

namespace rai::files {

using namespace pybind11::literals;

namespace {

// Characters of the destination's name kept in its temporary file's name.
constexpr Py_ssize_t kTemporaryBaseLength = 32;

// Create a new file beside the destination under the first free name, with
// the permission bits `mode` (less the umask); returns its name and its
// descriptor. A failure made nothing (O_EXCL), so there is nothing to take
// away.
std::pair<py::object, py::object> create_beside(const py::object &os, const TemporaryNames &names, int mode) {
    py::object flags = os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_WRONLY");
    for (int attempt = 0;; ++attempt) {
        py::object name = names.at(attempt);
        try {
            return {name, os.attr("open")(name, flags, mode)};
        } catch (py::error_already_set &e) {
            // Another file's name (one this program left before, at most).
            if (!e.matches(PyExc_FileExistsError) || attempt + 1 >= TemporaryNames::kAttempts) throw;
        }
    }
}

// fchown, or false where the system says the process may not give that
// owner or group; any other failure is raised.
bool owner_given(const py::object &fchown, const py::object &fd, py::handle uid, py::handle gid) {
    try {
        fchown(fd, uid, gid);
        return true;
    } catch (py::error_already_set &e) {
        int number = error_number(e);
        if (number == EPERM || number == EINVAL) return false;
        throw;
    }
}

// Give the new file the owner and the group of the file it replaces
// (`status`), as far as the process may: root may give both, another user a
// group of its own.
void keep_owner(const py::object &os, const py::object &fd, const py::object &status) {
    auto fchown = python::getattr_opt(os, "fchown");
    if (!fchown) return;
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    py::object own = os.attr("fstat")(fd);
    bool same_group = py::object(own.attr("st_gid")).equal(gid);
    if (py::object(own.attr("st_uid")).equal(uid) && same_group) return;
    if (owner_given(*fchown, fd, uid, gid) || same_group) return;
    owner_given(*fchown, fd, py::int_(-1), gid);
}

void write_all(const py::object &os, const py::object &fd, py::handle data) {
    Py_ssize_t size = python::len(data), at = 0;
    while (at < size) {
        py::object rest = at == 0 ? py::reinterpret_borrow<py::object>(data)
                                  : python::steal(PySequence_GetSlice(data.ptr(), at, size));
        Py_ssize_t written = os.attr("write")(fd, rest).cast<Py_ssize_t>();
        if (written <= 0) {
            py::int_ code(EIO);
            raise_object(py::handle(PyExc_OSError)(code, os.attr("strerror")(code)));
        }
        at += written;
    }
}

// Remove `path`, made by this write; the words for it when it stays.
void remove_made(const py::object &os, const char *how, const py::object &path, std::vector<py::str> &left) {
    try {
        os.attr(how)(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) left.push_back(files::left_behind(path, e));
    }
}

}  // namespace

TemporaryNames::TemporaryNames(py::handle target) {
    py::object os = python::ns("os");
    py::object paths = os.attr("path");
    py::str short_base =
        python::substring(python::str(paths.attr("basename")(target)), 0, kTemporaryBaseLength);
    prefix_ = paths.attr("join")(paths.attr("dirname")(target),
                                 python::join({py::str("."), short_base, py::str("."),
                                               python::str(os.attr("getpid")()), py::str(".")}));
}

py::object TemporaryNames::at(int attempt) const {
    return python::join({prefix_, python::str(py::int_(attempt)), py::str(".tmp")});
}

Destination::Destination(py::handle given)
    : path(fs_path(given)),
      target(written_file(path)),
      identity(written_file_identity(target)),
      folder(folder_of(target)),
      names(target) {}

py::object json_text(py::handle document, py::handle subject, py::handle outcome) {
    try {
        return python::ns("json").attr("dumps")(document, "indent"_a = 2, "allow_nan"_a = false) +
               py::str("\n");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_error(PyExc_ValueError,
                    reason_text(subject,
                                python::join({py::str("cannot hold the configuration ("),
                                              python::str(e.value()), py::str(")")}),
                                outcome),
                    &e);
    }
}

py::bytes encoded(py::handle text) {
    py::object io = py::module_::import("io");
    py::object buffer = io.attr("BytesIO")();
    py::object wrapper = io.attr("TextIOWrapper")(buffer);
    wrapper.attr("write")(text);
    wrapper.attr("flush")();
    py::bytes data = buffer.attr("getvalue")();
    wrapper.attr("detach")();
    return data;
}

void write_whole(const Destination &destination, py::handle data, py::handle subject, py::handle outcome,
                 py::handle previous) {
    py::object os = python::ns("os");
    SaveUnit *unit = SaveUnit::open_unit();
    if (unit) unit->before_write(destination);
    // From the look at what stands there to the rename.
    FolderHold hold(destination);

    std::optional<py::object> status = status_of(destination.target);
    py::object replaced;
    if (status) {
        refuse_no_file(destination.path, *status, subject, outcome);
        std::optional<py::object> folder_status = status_of(destination.folder);
        if (mounted_on_its_own(destination.target, *status, folder_status.value_or(*status)))
            raise_object(py::handle(PyExc_OSError)(py::int_(EBUSY), mounted_reason(subject, outcome)));
        // Moving a new file into place would get past a destination that
        // the user made read-only; refused as opening it for writing would.
        require_writable(destination.target, destination.path);
        replaced = *status;
    }
    if (previous && !python::is_none(previous)) replaced = py::reinterpret_borrow<py::object>(previous);
    py::object mode = replaced ? py::object(replaced.attr("st_mode")) & py::int_(07777) : py::object();
    int create_mode = replaced ? (mode & py::int_(0777)).cast<int>() : 0666;

    python::HeldSignals held;
    py::object temporary, fd;
    try {
        std::tie(temporary, fd) = create_beside(os, destination.names, create_mode);
        if (replaced) keep_owner(os, fd, replaced);
        write_all(os, fd, data);
        // Set after the writes, which may clear the set-id bits.
        if (replaced) os.attr("fchmod")(fd, mode);
        os.attr("fsync")(fd);
        py::object closing = std::move(fd);
        fd = py::object();
        os.attr("close")(closing);
        os.attr("replace")(temporary, destination.target);
        temporary = py::object();  // moved into place: no name of its own left
        if (unit) unit->wrote(destination.identity, data);
        // The rename is on disk only once the folder is.
        sync_folder(destination.folder, destination.path);
        hold.release();
    } catch (py::error_already_set &e) {
        std::vector<py::str> left;
        if (fd) close_quietly(os, fd);
        if (temporary) remove_made(os, "unlink", temporary, left);
        hold.release(&left);
        py::object error = error_of_file(e, destination.path);
        if (unit) {
            for (const py::str &words : left) unit->left_behind(words);
        } else if (e.matches(PyExc_Exception)) {
            error = with_words(error, left);
        }
        if (error.is(e.value())) throw;
        raise_object(error);
    }
}

void write_json(py::handle path, py::handle document, py::handle outcome) {
    py::object shown = fs_path(path);
    py::str subject = quoted_name(shown);
    py::object text = json_text(document, subject, outcome);
    write_whole(Destination(shown), encoded(text), subject, outcome);
}

void update_json(py::handle path, py::handle change, py::handle outcome, PyObject *not_an_object) {
    py::object shown = fs_path(path);
    py::str subject = quoted_name(shown);
    Destination destination(shown);
    SaveUnit *unit = SaveUnit::open_unit();
    if (unit) unit->before_write(destination);
    FolderHold hold(destination);
    try {
        std::optional<py::object> read = read_object(shown, subject, outcome, not_an_object);
        py::object document = change(read ? *read : py::none());
        if (!python::is_none(document))
            write_whole(destination, encoded(json_text(document, subject, outcome)), subject, outcome);
        hold.release();
    } catch (py::error_already_set &e) {
        std::vector<py::str> left;
        hold.release(&left);
        if (!unit) raise_with_left(e, left);
        for (const py::str &words : left) unit->left_behind(words);
        throw;
    }
}

}  // namespace rai::files
