/*
 * Records the state of each path a save will write, and after a failed write restores those files
 * and raises the failure again. The constructor maps each path through written_file, drops paths
 * whose realpath was already seen, and keeps either the folders a save would make for it or a
 * regular file's bytes and stat result. put_back goes through those records in order: it undoes
 * each one, notes the text of any restore that fails, and then composes a message about every
 * file. raise_retold turns that message into an exception of the failure's own kind, or of a
 * broader kind, chained to the original.
 */
#include "rollback.h"

#include <string>

#include "store.h"

namespace rai::cfg {

namespace {

// Does anything stand at `path` (a dangling link included)?
bool present(py::handle path) {
    // lstat does not follow a final link, so a link counts even when its target is gone. Any
    // OSError, a permission failure included, reads as absent; other errors propagate.
    try {
        host::ns("os").attr("lstat")(path);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// A new error of the kind of `failure` (or of the nearest kind that takes a
// message alone) with `message`, caused by `failure`.
[[noreturn]] void raise_retold(py::error_already_set &failure, const py::str &message) {
    py::object error;
    // The failure is an instance of each candidate that is used, so candidates run from its exact
    // type to ever broader ancestors. For example, a ValueError subclass whose constructor needs
    // two arguments falls back to ValueError.
    for (py::handle kind :
         {py::handle(failure.type()), py::handle(PyExc_OSError), py::handle(PyExc_ValueError),
          py::handle(PyExc_TypeError), py::handle(PyExc_Exception)}) {
        if (PyObject_IsInstance(failure.value().ptr(), kind.ptr()) != 1) continue;
        try {
            py::object made = kind(message);
            // A constructor that returns some other object is passed over like one that raises.
            if (PyObject_IsInstance(made.ptr(), kind.ptr()) != 1) continue;
            error = made;
            break;
        } catch (py::error_already_set &e) {
            // Only construction errors of the Exception family move on to the next candidate;
            // anything broader propagates.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // With no candidate built, the original failure is raised unchanged.
    if (!error) throw failure;
    // An OSError keeps its number, for a host that tells failures apart by it.
    if (PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1)
        error.attr("errno") = failure.value().attr("errno");
    // Both setters steal a reference, hence the inc_ref on each; the original then shows as the
    // cause in the traceback.
    PyException_SetCause(error.ptr(), failure.value().inc_ref().ptr());
    PyException_SetContext(error.ptr(), failure.value().inc_ref().ptr());
    // Setting the pending error to the new object lets error_already_set pick it up and carry it
    // out.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace

SaveRollback::SaveRollback(const py::list &paths) {
    py::object os = host::ns("os");
    py::object os_path = os.attr("path");
    // Realpaths of the files already recorded, compared by equality in a linear scan.
    std::vector<py::object> seen;
    for (py::handle path : paths) {
        File file;
        file.shown = py::reinterpret_borrow<py::object>(path);
        file.target = written_file(path);
        // Two texts for one file: its state is taken once.
        py::object real = os_path.attr("realpath")(file.target);
        bool again = false;
        // For example, "a.json" and "./a.json" give one realpath, so only the first is kept, under
        // its own shown text.
        for (const py::object &other : seen) again = again || other.equal(real);
        if (again) continue;
        seen.push_back(real);

        py::object status = status_of(file.target);
        if (!status) {
            // The folders that a save would make for it, which are taken
            // away with it.
            file.missing_folders = missing_folders(file.target);
        } else {
            file.existed = true;
            // A node that exists but is not regular keeps no content, so put_back leaves it as it
            // finds it.
            file.regular = !special_kind(file.target);
            if (file.regular) {
                file.status = status;
                file.content = read_whole(file.target, "rb");
            }
        }
        files_.push_back(std::move(file));
    }
}

void SaveRollback::put_back(py::error_already_set &failure) {
    py::object os = host::ns("os");
    // What each file holds afterwards: nothing when it is as it was.
    std::vector<std::pair<py::object, std::optional<py::str>>> outcomes;
    // Outcomes keep the constructor's order, which is the order the message names the files in.
    for (File &file : files_) {
        std::optional<py::str> changed;
        try {
            if (!file.existed) {
                if (present(file.target)) os.attr("unlink")(file.target);
                // The folder list runs outermost first, so walking it backwards removes the
                // innermost folders first. A folder that rmdir cannot remove, for example one that
                // is not empty, is left in place.
                for (Py_ssize_t i = host::len(file.missing_folders) - 1; i >= 0; --i) {
                    try {
                        os.attr("rmdir")(file.missing_folders[py::int_(i)]);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_OSError)) throw;
                    }
                }
            } else if (file.regular) {
                // same stays false when the read or the stat raises an OSError, so such a file is
                // written back.
                bool same = false;
                try {
                    same = read_whole(file.target, "rb").equal(file.content) &&
                           py::object(os.attr("stat")(file.target).attr("st_mode"))
                               .equal(file.status.attr("st_mode"));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                }
                if (!same) replace_file(file.target, file.content, file.status);
            }
        } catch (py::error_already_set &e) {
            // A restore that fails is recorded and the loop moves on to the remaining files;
            // errors outside Exception stop it.
            if (!e.matches(PyExc_Exception)) throw;
            changed = host::str(e.value());
        }
        outcomes.emplace_back(file.shown, changed);
    }

    // Not an error of the writes (an interrupt, an exit): raised as it is.
    if (!failure.matches(PyExc_Exception)) throw failure;
    bool all_back = true;
    for (auto &outcome : outcomes) all_back = all_back && !outcome.second;
    // A single file that is back as it was needs no extra words, so the original is raised
    // unchanged.
    if (all_back && outcomes.size() <= 1) throw failure;

    py::list parts;
    parts.append(host::str(failure.value()));
    if (all_back) {
        py::list names;
        for (auto &outcome : outcomes) names.append(py::repr(outcome.first));
        py::str listed = py::str(" and ").attr("join")(names);
        // For example, with two files restored: "<failure>; nothing was saved: 'a.json' and
        // 'b.json' are as they were".
        parts.append(py::str("; nothing was saved: ") + listed +
                     py::str(outcomes.size() == 1 ? " is as it was" : " are as they were"));
    } else {
        parts.append(py::str("; the save could not be undone:"));
        bool first = true;
        for (auto &[shown, changed] : outcomes) {
            py::str separator(first ? " " : "; ");
            first = false;
            if (changed)
                parts.append(separator + py::repr(shown) +
                             py::str(" holds what this save wrote (putting it back failed: ") + *changed +
                             py::str(")"));
            else
                parts.append(separator + py::repr(shown) + py::str(" is as it was"));
        }
    }
    raise_retold(failure, py::str("").attr("join")(parts));
}

}  // namespace rai::cfg
