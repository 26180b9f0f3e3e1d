/*
 * Tests the stop flag, waker and hook in this process, with counting functions in place of the
 * hook that ends it. abort_inventory never returns, so it runs in a forked child, and the parent
 * judges it by the wait status and the files left in a temporary directory. The interrupt handler
 * is tested with real signals sent to the test process.
 */
#include "watch/stop_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "core/lock.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

TEST(StopHandler, SetsTheFlagAndAbortsOnlyDuringAnInventory) {
  StopSignal signal;
  int aborted = 0;
  signal.abort_hook->hook = [&] { ++aborted; };
  // The copy holds the same shared pointers, so a stop through it shows in the original.
  StopSignal copy = signal;
  stop_handler(copy);
  EXPECT_TRUE(signal.stop->load());
  EXPECT_EQ(aborted, 0);
  signal.inventory_running->store(true);
  stop_handler(copy);
  EXPECT_EQ(aborted, 1);
}

TEST(StopHandler, NoHookInstalled) {
  StopSignal signal;
  signal.inventory_running->store(true);
  stop_handler(signal);
  EXPECT_TRUE(signal.stop->load());
}

TEST(StopHandler, WakesTheLoopUntilItsWakerIsRemoved) {
  StopSignal signal;
  int woken = 0;
  set_stop_waker(signal, [&] { ++woken; });
  stop_handler(signal);
  EXPECT_EQ(woken, 1);
  set_stop_waker(signal, nullptr);
  stop_handler(signal);
  EXPECT_EQ(woken, 1);
}

// Runs abort_inventory in a child whose lock file names `lock_pid` (0: the
// child itself); gives the child's wait status.
int abort_in_child(const test::TempDir& dir, uint32_t lock_pid) {
  const pid_t child = ::fork();
  if (child == 0) {
    // getpid() is called after the fork, so 0 gives the child's own pid and not the parent's.
    LockHolder holder{lock_pid == 0 ? uint32_t(::getpid()) : lock_pid, "host", "1-1", std::nullopt};
    test::write_file(dir / "worker.lock", lock_file_text(holder));
    Logger logger("watch", LogFormat::Json, LogLevel::Info, FileSink{dir / "log", 0, 0}, system_clock());
    abort_inventory(dir / "worker.lock", logger);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(AbortInventory, LogsStopDeletesOurLockAndExitsZero) {
  test::TempDir dir("abort");
  const int status = abort_in_child(dir, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "worker.lock"));
  const std::string log = test::read_file(dir / "log");
  EXPECT_NE(log.find(R"("level":"info","event":"stop")"), std::string::npos) << log;
  EXPECT_EQ(log.find("exit_code"), std::string::npos) << log;
  // Exactly one line: the stop event and nothing else.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(AbortInventory, LeavesALockThatNamesAnotherProcess) {
  test::TempDir dir("abort");
  // The parent's pid serves as the other process: it differs from the child's, so the child leaves
  // the file.
  const int status = abort_in_child(dir, uint32_t(::getpid()));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "worker.lock"));
}

TEST(AbortInventory, InstalledOnceIntoAnEmptySlot) {
  StopSignal signal;
  int calls = 0;
  signal.abort_hook->hook = [&] { ++calls; };
  // The slot is taken, so this returns before it uses the path or the null logger, and the
  // counting hook stays.
  install_abort_inventory(signal, "/nonexistent/worker.lock", nullptr);
  signal.inventory_running->store(true);
  stop_handler(signal);
  EXPECT_EQ(calls, 1);
}

TEST(InterruptHandler, EachSignalCallsTheCallbackOnItsThread) {
  StopSignal signal;
  std::promise<void> first, second;
  int calls = 0;
  ASSERT_TRUE(install_interrupt_handler([&, signal] {
    stop_handler(signal);
    (++calls == 1 ? first : second).set_value();
  }));
  // Waiting for the first call before sending SIGINT fixes the order: call 1 fulfils `first`, call
  // 2 `second`. The increment comes before set_value, so `calls` can be read after the waits.
  kill(getpid(), SIGTERM);
  first.get_future().wait();
  EXPECT_TRUE(signal.stop->load());
  kill(getpid(), SIGINT);
  second.get_future().wait();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tess
