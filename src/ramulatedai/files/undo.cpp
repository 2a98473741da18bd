/*
 * Treats one save as a unit: records each file's prior state and, when the save fails, undoes only
 * what this save wrote. A SaveUnit is registered in open_save so that the write functions can find
 * it through open_unit. It takes each destination's state in its constructor, or at that file's
 * first write through before_write, and learns later writes through wrote and note_writes. undo
 * stops taking writes, puts each file back or removes it, lets go of the folder holds, then reads
 * every file again to word the error. Only one unit can be open at a time: the constructor refuses
 * while another is registered.
 */
#include "undo.h"

#include <algorithm>
#include <cerrno>

#include "../_py/held_signals.h"
#include "errors.h"
#include "read.h"
#include "status.h"

namespace rai::files {

namespace {

// Set at the end of a constructor that succeeded. end_writes clears it only when it still points
// at that unit.
SaveUnit *open_save = nullptr;

// What stands at a file now: its bytes, nothing when there is no such file,
// or, for a node that is no regular file (never read), `other`.
struct Content {
    bool other = false;
    // Left as a null object when nothing is there; callers test it with ! for a missing file.
    py::object bytes;  // empty when missing
};

Content content_at(const py::object &target) {
    Content now;
    // Errors from read_node propagate here; put_back and undo catch them.
    std::optional<FileNode> node = read_node(target);
    if (!node) return now;
    if (kind_of(node->status)) {
        now.other = true;
        return now;
    }
    now.bytes = node->data;
    return now;
}

// What a file holds after the undo, in the words of its message.
enum class AfterUndo { as_it_was, this_save, other_program, missing, unreadable };

// "nothing was saved: 'a' and 'b' are as they were", of the files named.
py::str nothing_saved(const py::list &names) {
    Py_ssize_t n = python::len(names);
    if (n == 0) return py::str("nothing was saved");
    // With three names the join puts " and " between each one: 'a' and 'b' and 'c'.
    return python::join({py::str("nothing was saved: "), py::str(" and ").attr("join")(names),
                         py::str(n == 1 ? " is as it was" : " are as they were")});
}

}  // namespace

SaveUnit *SaveUnit::open_unit() { return open_save; }

SaveUnit::SaveUnit(const py::list &paths, py::handle waiting) {
    if (open_save != nullptr) python::raise(PyExc_RuntimeError, "another save is being written");
    try {
        for (py::handle path : paths) {
            // A path whose identity equals one already taken is dropped, so a save naming 'x' and
            // a link to 'x' records one file.
            Destination destination(path);
            if (!known(destination)) files_.emplace_back(destination);
        }
        // Held in the order of their names, whatever order a save names
        // them in: two saves of the same files never hold one each.
        std::vector<File *> order;
        for (File &file : files_) order.push_back(&file);
        std::stable_sort(order.begin(), order.end(), [](const File *a, const File *b) {
            int less =
                PyObject_RichCompareBool(a->destination.identity.ptr(), b->destination.identity.ptr(), Py_LT);
            // PyObject_RichCompareBool gives -1 when the comparison raises (str against bytes, for
            // instance). That error is thrown out of the sort into the catch below.
            if (less < 0) throw py::error_already_set();
            return less == 1;
        });
        for (File *file : order) file->hold = std::make_unique<FolderHold>(file->destination, waiting);
        // States are taken in the given order, and only once every folder is held.
        for (File &file : files_) record_before(file);
    } catch (py::error_already_set &e) {
        // Any hold already taken is released, and files without a hold are skipped.
        release_folders(nullptr);
        // Nothing is written yet: where the save has more than one file, its
        // message says so of each, as an undo's does.
        if (!e.matches(PyExc_Exception) || python::len(paths) <= 1) throw;
        py::list names;
        // The names come from the given paths, so a path named twice appears twice.
        for (py::handle path : paths) names.append(quoted_name(fs_path(path)));
        raise_object(with_words(e.value(), {nothing_saved(names)}));
    }
    // Registration comes last, so a constructor that fails leaves no open unit.
    open_save = this;
    open_ = true;
}

// close can run more than once: end_writes clears only its own registration, and release_folders
// skips holds already reset.
SaveUnit::~SaveUnit() { close(); }

void SaveUnit::close() {
    end_writes();
    release_folders(nullptr);
}

void SaveUnit::end_writes() {
    if (open_save == this) open_save = nullptr;
    open_ = false;
}

bool SaveUnit::known(const Destination &destination) const {
    for (const File &file : files_) {
        // Identities are compared with Python ==, the same test same_file uses.
        if (file.destination.identity.equal(destination.identity)) return true;
    }
    return false;
}

void SaveUnit::record_before(File &file) {
    const Destination &destination = file.destination;
    std::optional<FileNode> node = read_node(destination.target);
    if (node && kind_of(node->status)) {
        file.before = Before::other;
    } else if (node) {
        // Where the folder has no status, the file's own status stands in, so the device fallback
        // finds no mount.
        std::optional<py::object> folder_status = status_of(destination.folder);
        if (mounted_on_its_own(destination.target, node->status, folder_status.value_or(node->status)))
            raise_object(py::handle(PyExc_OSError)(
                py::int_(EBUSY), mounted_reason(quoted_name(destination.path), py::str(""))));
        file.before = Before::regular;
        file.status = node->status;
        file.original = node->data;
    }
}

void SaveUnit::release_folders(std::vector<py::str> *left) {
    for (File &file : files_) {
        if (file.hold) file.hold->release(left);
        // Resetting the hold makes a later call do nothing for this file.
        file.hold.reset();
    }
}

void SaveUnit::note_writes() {
    python::HeldSignals held;
    for (File &file : files_) {
        // A node of another kind was never read, and no write of it is recorded.
        if (file.before == Before::other) continue;
        Content now = content_at(file.destination.target);
        // A file that is missing now is skipped, so a removal is never recorded as a write.
        if (now.other || !now.bytes) continue;
        const py::object &known = file.written ? file.written : file.original;
        // The new content is compared with the last known content: the last write, else the
        // original. If the original is b"A" and the file now holds b"B", written becomes b"B", and
        // an undo restores b"A" only while the file still holds b"B".
        if (!known || !now.bytes.equal(known)) file.written = now.bytes;
    }
}

void SaveUnit::before_write(const Destination &destination) {
    // Once writes have ended, or for a file already recorded, nothing is done. Otherwise the
    // file's hold is taken here, after the constructor's sorted holds.
    if (!open_ || known(destination)) return;
    files_.emplace_back(destination);
    File &file = files_.back();
    file.hold = std::make_unique<FolderHold>(destination);
    record_before(file);
}

void SaveUnit::wrote(const py::object &identity, py::handle data) {
    for (File &file : files_) {
        if (file.destination.identity.equal(identity))
            file.written = py::reinterpret_borrow<py::object>(data);
    }
}

void SaveUnit::left_behind(const py::str &words) { left_.push_back(words); }

void SaveUnit::put_back(File &file) {
    // A file this save never wrote is left untouched.
    if (!file.written) return;
    const Destination &where = file.destination;
    Content now;
    try {
        now = content_at(where.target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;  // what it holds cannot be told: it is left as it is
    }
    // Anything but what this save wrote there is another program's.
    if (now.other || !now.bytes || !now.bytes.equal(file.written)) return;
    py::object os = python::ns("os");
    // The folders made for a file the save created go when the unit lets
    // go of them (release_folders).
    try {
        if (file.before == Before::regular) {
            // The old status goes in as `previous`, so the new file takes its mode, owner and
            // group. undo has already ended writes, so open_unit is null and this write is not
            // recorded as the save's.
            write_whole(where, file.original, quoted_name(where.path), py::str(""), file.status);
            return;
        }
        // A file that was missing before the save is removed.
        os.attr("unlink")(where.target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The reason is kept for the message instead of raised, so the remaining files are still
        // handled.
        file.undo_failed = python::str(e.value());
    }
}

py::object SaveUnit::undo(py::handle failure) {
    end_writes();
    std::vector<std::pair<AfterUndo, py::str>> held_after;
    {
        python::HeldSignals held;
        // Every file is put back before any hold is released; the words for folders left behind go
        // to left_.
        for (File &file : files_) put_back(file);
        release_folders(&left_);
        for (const File &file : files_) {
            Content now;
            try {
                // A node of another kind is not read and counts as it was.
                if (file.before != Before::other) now = content_at(file.destination.target);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                held_after.emplace_back(AfterUndo::unreadable,
                                        python::join({py::str("could not be read back ("),
                                                      python::str(e.value()), py::str(")")}));
                continue;
            }
            // A file is as it was when a regular file still holds its original bytes or a missing
            // file is still missing. A file that was regular before and is missing now falls to
            // "is missing".
            if (file.before == Before::other ||
                (!now.other && (now.bytes ? file.before == Before::regular && now.bytes.equal(file.original)
                                          : file.before == Before::missing))) {
                held_after.emplace_back(AfterUndo::as_it_was, py::str("is as it was"));
            } else if (!now.other && !now.bytes) {
                held_after.emplace_back(AfterUndo::missing, py::str("is missing"));
            } else if (!now.other && file.written && now.bytes.equal(file.written)) {
                py::str words("holds what this save wrote to it before the failure");
                if (file.undo_failed) {
                    const char *undoing = file.before == Before::regular ? " (putting it back failed: "
                                                                         : " (removing it failed: ";
                    words = python::join({words, py::str(undoing), *file.undo_failed, py::str(")")});
                }
                held_after.emplace_back(AfterUndo::this_save, words);
            } else {
                held_after.emplace_back(AfterUndo::other_program,
                                        py::str("was changed by another program, and was left as it is"));
            }
        }
    }

    // An interrupt or an exit is no error of the save: it goes on as it is.
    if (PyObject_IsInstance(failure.ptr(), PyExc_Exception) != 1)
        return py::reinterpret_borrow<py::object>(failure);
    bool all_as_it_was = true, this_save_left = false;
    for (const auto &[state, words] : held_after) {
        all_as_it_was = all_as_it_was && state == AfterUndo::as_it_was;
        this_save_left = this_save_left || state == AfterUndo::this_save;
    }
    // A single file that is as it was, with nothing left behind, needs no more words, so the
    // original failure is returned.
    if (all_as_it_was && left_.empty() && files_.size() <= 1)
        return py::reinterpret_borrow<py::object>(failure);

    std::vector<py::str> words;
    if (all_as_it_was) {
        py::list names;
        for (const File &file : files_) names.append(quoted_name(file.destination.path));
        // Every file is as it was, but there is more than one, or folders were left behind.
        words.push_back(nothing_saved(names));
    } else {
        py::list each;
        // held_after has one entry per file in files_ order, so index i pairs each file with its
        // state.
        for (size_t i = 0; i < files_.size(); ++i)
            each.append(
                python::join({quoted_name(files_[i].destination.path), py::str(" "), held_after[i].second}));
        py::str listed = py::str("; ").attr("join")(each);
        // If any file still holds this save's write, the message says the save could not be
        // undone. Otherwise, for example one file missing and one changed by another program, it
        // starts "nothing was saved: ".
        words.push_back(python::join(
            {py::str(this_save_left ? "the save could not be undone: " : "nothing was saved: "), listed}));
    }
    // The words for folders left behind follow the summary.
    words.insert(words.end(), left_.begin(), left_.end());
    return with_words(failure, words);
}

}  // namespace rai::files
