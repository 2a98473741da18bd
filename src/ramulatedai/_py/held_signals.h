// A scope in which the signals that end or interrupt a process are held back.
//
// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked for this
// thread: one sent to it (a terminal's Ctrl-C, a tracer, a kill aimed at the
// thread) waits in the kernel and arrives once the scope ends, under whatever
// handler is in place by then. One sent to the whole process may reach another of its
// threads, which only trips the interpreter's flag: the handler then runs on
// the main thread at its next check. Work inside the scope that calls no
// Python code (the file layer calls only the C functions of `os`) therefore
// runs to its end before any of these signals acts; work that does call
// Python code (the run's changes of its handlers) must be safe against a
// handler that runs at such a check as well.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace rai::python {

class HeldSignals {
  public:
    HeldSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    // Let `signum` alone through now, when it went through before.
    void release(int signum) {
        if (sigismember(&previous_, signum)) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signum);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

  private:
    sigset_t previous_;
};

}  // namespace rai::python
