#include "pool.h"

#include <pythread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "names.h"

namespace rai::clean {

namespace py = pybind11;
namespace python = rai::python;
using namespace pybind11::literals;

namespace {

// One call handed to the workers: its batch, the jobs not yet finished and
// the lock its caller waits on, released by the last job.
struct Submission {
    Submission(std::shared_ptr<Batch> jobs, Py_ssize_t count) : batch(std::move(jobs)), remaining(count) {
        done = PyThread_allocate_lock();
        if (done == nullptr) throw std::bad_alloc();
        PyThread_acquire_lock(done, NOWAIT_LOCK);
    }
    ~Submission() { PyThread_free_lock(done); }
    Submission(const Submission &) = delete;
    Submission &operator=(const Submission &) = delete;

    std::shared_ptr<Batch> batch;
    Py_ssize_t remaining;  // changed with the GIL held
    PyThread_type_lock done;
};

struct Pool;

struct Worker {
    Pool *pool = nullptr;
    std::condition_variable wake;
    // Set by a caller, taken by the worker, both under the pool's mutex.
    std::shared_ptr<Submission> job;
    Py_ssize_t index = 0;
    bool stop = false;
};

struct Pool {
    pid_t pid = getpid();
    std::mutex mutex;
    std::vector<Worker *> idle;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<py::object> threads;
    bool stopped = false;
};

// The pool of this process. A forked child finds its parent's here: its
// workers were not copied into the child and its mutex may have been held
// at the fork, so it is left alone (leaked) and the child makes its own.
Pool *current = nullptr;
bool exit_hook_registered = false;

Pool *pool_of_this_process() {
    if (current != nullptr && current->pid != getpid()) current = nullptr;
    if (current == nullptr) current = new Pool();
    return current;
}

// Signals sent to the process go to the caller's thread, never to a worker;
// those a fault of the worker's own raises stay deliverable.
void take_no_signals() {
    sigset_t sent;
    sigfillset(&sent);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&sent, fault);
    pthread_sigmask(SIG_BLOCK, &sent, nullptr);
}

void finish(Worker &worker, std::shared_ptr<Submission> job) {
    {
        std::lock_guard<std::mutex> lock(worker.pool->mutex);
        worker.pool->idle.push_back(&worker);
    }
    if (--job->remaining == 0) PyThread_release_lock(job->done);
}

// The worker's whole life: wait for a job without the GIL, run it with it.
PyObject *work(PyObject *, PyObject *capsule) {
    auto *worker = static_cast<Worker *>(PyCapsule_GetPointer(capsule, nullptr));
    if (worker == nullptr) return nullptr;
    take_no_signals();
    for (;;) {
        std::shared_ptr<Submission> job;
        Py_ssize_t index = 0;
        PyThreadState *saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(worker->pool->mutex);
            worker->wake.wait(lock, [worker] { return worker->job || worker->stop; });
            job = std::move(worker->job);
            index = worker->index;
        }
        PyEval_RestoreThread(saved);
        if (!job) break;
        job->batch->run(index);
        finish(*worker, job);
    }
    Py_RETURN_NONE;
}

const char *const kWorkDoc =
    "Run the layers handed to one worker until the workers are stopped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "worker : capsule\n"
    "    The worker's own record.\n";

PyMethodDef work_definition = {"run_layers", work, METH_O, kWorkDoc};

// Stops every worker once its current job is done and joins its thread.
// Called at interpreter exit; later calls run their layers on the caller's
// thread.
PyObject *stop_workers(PyObject *, PyObject *) {
    if (current == nullptr || current->pid != getpid()) Py_RETURN_NONE;
    Pool *pool = current;
    std::vector<py::object> threads;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stopped = true;
        for (auto &worker : pool->workers) {
            worker->stop = true;
            worker->wake.notify_one();
        }
        threads.swap(pool->threads);
    }
    try {
        for (py::object &thread : threads) thread.attr("join")();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char *const kStopDoc = "Stop the layers' workers and wait for their threads to end.\n";

PyMethodDef stop_definition = {"stop_layer_workers", stop_workers, METH_NOARGS, kStopDoc};

void register_exit_hook() {
    if (exit_hook_registered) return;
    py::object stop = python::steal(PyCFunction_New(&stop_definition, nullptr));
    py::module_::import("atexit").attr("register")(stop);
    exit_hook_registered = true;
}

// A new worker, started and waiting for its first job.
Worker *start_worker(Pool &pool) {
    auto worker = std::make_unique<Worker>();
    worker->pool = &pool;
    py::object capsule = python::steal(PyCapsule_New(worker.get(), nullptr, nullptr));
    py::object target = python::steal(PyCFunction_New(&work_definition, nullptr));
    py::str name(std::string("ramulatedai-layers-") + std::to_string(pool.workers.size() + 1));
    py::object thread = python::ns(names().Thread)("target"_a = target, "args"_a = py::make_tuple(capsule),
                                                   "name"_a = name, "daemon"_a = true);
    thread.attr("start")();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.threads.push_back(std::move(thread));
    pool.workers.push_back(std::move(worker));
    return pool.workers.back().get();
}

// How long the wait below sleeps at most before it looks for a signal.
constexpr PY_TIMEOUT_T kSignalCheckMicroseconds = 50000;

// Waits for the submission's jobs, without the GIL; a signal interrupts the
// wait, and its handler's error (KeyboardInterrupt) ends it. A signal that
// lands after the GIL is let go but before the thread sleeps on the lock does
// not interrupt the sleep, so the wait wakes now and then to look for one:
// a Ctrl-C then acts within a twentieth of a second, however long the
// layers take.
void wait_for(Submission &submission) {
    for (;;) {
        PyThreadState *saved = PyEval_SaveThread();
        PyLockStatus status = PyThread_acquire_lock_timed(submission.done, kSignalCheckMicroseconds, 1);
        PyEval_RestoreThread(saved);
        if (status == PY_LOCK_ACQUIRED) return;
        python::check_signals();
    }
}

}  // namespace

bool run_side_by_side(const std::shared_ptr<Batch> &batch, Py_ssize_t count) {
    Pool &pool = *pool_of_this_process();
    register_exit_hook();
    std::vector<Worker *> chosen;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopped) return false;
        while (static_cast<Py_ssize_t>(chosen.size()) < count && !pool.idle.empty()) {
            chosen.push_back(pool.idle.back());
            pool.idle.pop_back();
        }
    }
    try {
        while (static_cast<Py_ssize_t>(chosen.size()) < count) chosen.push_back(start_worker(pool));
    } catch (...) {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.idle.insert(pool.idle.end(), chosen.begin(), chosen.end());
        throw;
    }

    auto submission = std::make_shared<Submission>(batch, count);
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopped) {
            // Stopped while workers were being made: they end without a job.
            for (Worker *worker : chosen) {
                worker->stop = true;
                worker->wake.notify_one();
            }
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            Worker *worker = chosen[static_cast<size_t>(i)];
            worker->job = submission;
            worker->index = i;
            worker->wake.notify_one();
        }
    }
    wait_for(*submission);
    return true;
}

}  // namespace rai::clean
