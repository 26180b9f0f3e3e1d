#include "core/parallel.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tess {

size_t run_in_parallel(size_t threads, const std::function<void(size_t worker)>& task) {
  std::mutex mutex;  // guards first_error
  std::exception_ptr first_error;
  auto guarded = [&](size_t worker) {
    try {
      task(worker);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first_error) first_error = std::current_exception();
    }
  };
  size_t started = 1;
  {
    std::vector<std::jthread> helpers;
    for (; started < threads; ++started) {
      try {
        helpers.emplace_back(guarded, started);
      } catch (const std::system_error&) {
        break;  // the threads already started and the caller share the work
      }
    }
    guarded(0);
  }  // joins the helpers
  if (first_error) std::rethrow_exception(first_error);
  return started;
}

}  // namespace tess
