#include "lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <pythread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "../_py/held_signals.h"
#include "../_py/output.h"
#include "errors.h"
#include "status.h"

namespace rai::files {

// A folder this process holds: one open descriptor with the lock on it, for
// the thread that took it, however many of its holds are alive.
struct FolderHold::Held {
    unsigned long thread = 0;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
    int holds = 1;
    std::vector<py::object> made;  // folders the first hold made, outermost first
};

namespace {

// A descriptor that the system's own call closes when it goes out of scope,
// whatever is under way: no Python code may cut short the letting go of a
// lock. -1 for none.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

// Every folder held now, by any thread of the process.
std::vector<std::shared_ptr<FolderHold::Held>> &held_folders() {
    static std::vector<std::shared_ptr<FolderHold::Held>> held;
    return held;
}

// The errors of a file system that keeps no such locks (some network file
// systems): its files are written as they were before there was a lock.
bool locks_unsupported(int number) {
    return number == ENOLCK || number == EOPNOTSUPP || number == ENOTSUP || number == EINVAL ||
           number == EBADF;
}

// The host's OSError of `number` for the file at `path` (its kind follows
// the number: PermissionError for EACCES, ...).
[[noreturn]] void raise_errno(int number, const py::object &path) {
    errno = number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// The folder's descriptor, or -1 where there is no such folder (any more).
// Made with the system's own calls, as its closing is: no Python code may
// cut short the letting go of a lock.
int open_folder(const Destination &destination) {
    py::object native = python::steal(PyOS_FSPath(destination.folder.ptr()));
    if (PyUnicode_Check(native.ptr())) native = python::steal(PyUnicode_EncodeFSDefault(native.ptr()));
    while (true) {
        int fd = ::open(PyBytes_AS_STRING(native.ptr()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
        int number = errno;
        if (number == EINTR) continue;
        if (number == ENOENT) return -1;
        raise_errno(number, destination.path);
    }
}

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
};

Identity identity_of(int fd, const Destination &destination) {
    struct stat status;
    if (::fstat(fd, &status) != 0) raise_errno(errno, destination.path);
    return {status.st_dev, status.st_ino};
}

// The folder at the folder's name now, if any.
std::optional<Identity> identity_at(const Destination &destination) {
    int fd = open_folder(destination);
    if (fd < 0) return std::nullopt;
    Closing closing{fd};
    return identity_of(fd, destination);
}

// How long a waiting writer sleeps between two tries for a lock: short at
// first, so that a short save ahead of it costs little, then longer.
constexpr long kFirstWaitNs = 1'000'000;
constexpr long kLongestWaitNs = 50'000'000;

// Try for the lock on `fd`: true once it is taken, false while another
// holder has it; a file system that keeps no locks counts as taken.
bool try_lock(int fd, const Destination &destination) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int number = errno;
        if (number == EINTR) continue;
        if (number == EWOULDBLOCK) return false;
        if (locks_unsupported(number)) return true;
        raise_errno(number, destination.path);
    }
    return true;
}

// Take the lock on `fd`: at once, or, when another holder has it, after
// telling so through `waiting` and waiting for it. While it waits, every
// signal that arrives has its handler run, and one that raises (Ctrl-C)
// ends the wait. The signals are held only while the handlers run and the
// lock is tried, and let through in the sleep between two tries (pselect
// lets them through as it starts to sleep), so that none can slip in
// between and leave the wait deaf to it.
void lock(int fd, const Destination &destination, py::handle waiting) {
    if (try_lock(fd, destination)) return;
    py::str line = python::join({py::str("Waiting for another save in the folder of "),
                                 quoted_name(destination.path), py::str(" to finish.")});
    if (waiting && !python::is_none(waiting))
        waiting(line);
    else
        python::print_line(line);
    long wait_ns = kFirstWaitNs;
    sigset_t all;
    sigfillset(&all);
    while (true) {
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        struct Unblock {
            sigset_t &previous;
            ~Unblock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
        } unblock{previous};
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (try_lock(fd, destination)) return;
        struct timespec sleep = {0, wait_ns};
        {
            // Other threads run meanwhile: the holder may be one of them.
            py::gil_scoped_release free;
            ::pselect(0, nullptr, nullptr, nullptr, &sleep, &previous);
        }
        wait_ns = std::min(wait_ns * 2, kLongestWaitNs);
    }
}

// Remove the folders in `made` that are empty, innermost first; stop at one
// that holds anything. The words for one that cannot be removed go to
// `left`, when given.
void remove_empty(const std::vector<py::object> &made, std::vector<py::str> *left) {
    py::object os = python::ns("os");
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        try {
            os.attr("rmdir")(*folder);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            int number = error_number(e);
            if (number == ENOTEMPTY || number == EEXIST) return;
            if (number != ENOENT && left) left->push_back(files::left_behind(*folder, e));
        }
    }
}

// Make the folders that `target` lacks now, each flushed in the folder that
// holds it. A failure takes away the ones made before it is raised.
std::vector<py::object> make_folders(const Destination &destination) {
    std::vector<py::object> made;
    python::HeldSignals held;
    try {
        for (py::handle folder : missing_folders(destination.target))
            if (make_folder(folder)) made.push_back(py::reinterpret_borrow<py::object>(folder));
        for (const py::object &folder : made) sync_folder(folder_of(folder), destination.path);
    } catch (py::error_already_set &e) {
        std::vector<py::str> left;
        remove_empty(made, &left);
        raise_with_left(e, left);
    }
    return made;
}

}  // namespace

FolderHold::FolderHold(const Destination &destination, py::handle waiting) {
    const unsigned long thread = PyThread_get_thread_ident();
    std::vector<py::object> made;
    try {
        while (true) {
            std::vector<py::object> now = make_folders(destination);
            made.insert(made.end(), now.begin(), now.end());
            int fd = open_folder(destination);
            if (fd < 0) continue;  // taken away by another writer's undo since it was made
            Closing closing{fd};
            Identity opened = identity_of(fd, destination);
            auto &all = held_folders();
            auto mine = std::find_if(all.begin(), all.end(), [&](const std::shared_ptr<Held> &each) {
                return each->thread == thread && each->device == opened.device && each->inode == opened.inode;
            });
            if (mine != all.end()) {
                ++(*mine)->holds;
                held_ = *mine;
                return;
            }
            lock(fd, destination, waiting);
            // The folder at its name now, which a writer that held it before
            // may have taken away (and another made anew).
            std::optional<Identity> there = identity_at(destination);
            if (!there || !(*there == opened)) continue;
            held_ = std::make_shared<Held>();
            held_->thread = thread;
            held_->device = opened.device;
            held_->inode = opened.inode;
            held_->fd = std::exchange(closing.fd, -1);
            held_->made = std::move(made);
            all.push_back(held_);
            return;
        }
    } catch (py::error_already_set &e) {
        std::vector<py::str> left;
        {
            python::HeldSignals held;
            remove_empty(made, &left);
        }
        raise_with_left(e, left);
    }
}

FolderHold::~FolderHold() {
    try {
        release();
    } catch (py::error_already_set &) {
    }
}

void FolderHold::release(std::vector<py::str> *left) {
    std::shared_ptr<Held> held = std::move(held_);
    if (!held || --held->holds > 0) return;
    auto &all = held_folders();
    all.erase(std::remove(all.begin(), all.end(), held), all.end());
    // Let go whatever the removal meets: closed, the lock is gone.
    Closing closing{held->fd};
    // Taken away before the lock is let go: a writer that waits for it
    // finds the folder gone, and makes it anew.
    python::HeldSignals blocked;
    remove_empty(held->made, left);
}

}  // namespace rai::files
