// The scope in which the file work of a check, a read or a write runs with
// the signals that end or interrupt a process held back.
//
// While it lives, SIGINT, SIGTERM and SIGHUP are blocked for this thread: one
// sent to it (a terminal's Ctrl-C, a tracer, a kill aimed at the thread) waits
// in the kernel and arrives once the scope ends. One sent to the whole
// process may reach another of its threads, which only trips the
// interpreter's flag: the handler then runs on the main thread at its next
// check, and no Python code runs inside the scope (only the C functions of
// `os`), so that check comes after it. Either way a signal acts once the file
// work is done, never half-way through it: every file or folder that the
// work made is taken away again, or moved into place, before anything can
// cut it short. No retry is needed for an interrupt inside the scope.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace rai::files {

class HeldSignals {
  public:
    HeldSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

  private:
    sigset_t previous_;
};

}  // namespace rai::files
