/*
 * Checks which worker numbers run_in_parallel hands out and on which thread, and that an exception
 * waits for the other runs.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tess {
namespace {

TEST(RunInParallelTest, EachWorkerRunsOnceAndTheCallerIsTheFirst) {
  // Asking for 0 threads still gives one run, as the caller always takes part as worker 0.
  for (const size_t threads : {0u, 1u, 2u, 8u}) {
    std::mutex mutex;
    std::vector<size_t> workers;
    std::thread::id first;
    const size_t runs = run_in_parallel(threads, [&](size_t worker) {
      std::lock_guard lock(mutex);
      workers.push_back(worker);
      if (worker == 0) first = std::this_thread::get_id();
    });
    // The helpers finish in no fixed order, so the numbers are sorted before comparing.
    std::ranges::sort(workers);
    std::vector<size_t> expected(std::max<size_t>(threads, 1));
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(runs, expected.size()) << threads;
    EXPECT_EQ(workers, expected) << threads;
    EXPECT_EQ(first, std::this_thread::get_id()) << threads;
  }
}

TEST(RunInParallelTest, AnExceptionIsThrownAgainOnceEveryRunHasEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(run_in_parallel(4,
                               [&](size_t worker) {
                                 if (worker == 2) throw std::runtime_error("worker 2");
                                 // The sleep lets worker 2 throw while the others are still busy.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 ++ended;
                               }),
               std::runtime_error);
  // Four runs less the one that threw: a smaller count would mean the exception came out too
  // early.
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace tess
