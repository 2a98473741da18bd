// The workers on which converted layers evaluate their modules side by side.
//
// Workers are threads of the host's thread class (the module's Thread),
// made when a call first needs them and kept for the process: a call that
// finds too few idle workers makes more, so every job of a call starts at
// once on a worker of its own, and a job that itself runs a call side by
// side never waits for a worker held by its caller. Workers take no process
// signals, so Ctrl-C reaches the waiting caller. At interpreter exit the
// workers are stopped and joined; a forked child does not inherit them and
// makes its own when it needs them.
#pragma once

#include <memory>

#include "../_py/py.h"

namespace rai::clean {

// The jobs of one call. run(i) is called once for each job, on its worker,
// with the GIL held; it keeps its own errors. The batch is released with
// the GIL held, by the caller or by the last worker to finish with it.
class Batch {
  public:
    virtual ~Batch() = default;
    virtual void run(Py_ssize_t job) = 0;
};

// Runs jobs 0 to count - 1 of the batch side by side, each on a worker of
// its own, and returns once all have finished. Returns false, having run
// nothing, when the workers are stopped (the interpreter is exiting): the
// caller then runs the jobs itself. A Ctrl-C while the caller waits raises
// KeyboardInterrupt at once; the jobs still running finish on their workers.
bool run_side_by_side(const std::shared_ptr<Batch> &batch, Py_ssize_t count);

}  // namespace rai::clean
