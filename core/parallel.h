// Work shared by a few threads of the caller's: the same task run on up to
// a number of threads at once, the calling thread among them.
#pragma once

#include <cstddef>
#include <functional>

namespace tess {

// Runs `task(worker)` on up to `threads` threads at once, the caller's one
// of them with worker 0, the others with 1, 2, ...; fewer when no more
// threads can be started. Returns once every run has ended; the first
// exception that a run let out is then thrown again. Gives the number of
// runs (at least 1).
size_t run_in_parallel(size_t threads, const std::function<void(size_t worker)>& task);

}  // namespace tess
