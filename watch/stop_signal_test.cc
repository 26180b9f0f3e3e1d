#include "watch/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(StopHandler, SetsTheFlagAndAbortsOnlyDuringAnInventory) {
  StopSignal signal;
  int aborted = 0;
  signal.abort_hook->hook = [&] { ++aborted; };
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

TEST(InterruptHandler, EachSignalCallsTheCallbackOnItsThread) {
  StopSignal signal;
  std::promise<void> first, second;
  int calls = 0;
  ASSERT_TRUE(install_interrupt_handler([&, signal] {
    stop_handler(signal);
    (++calls == 1 ? first : second).set_value();
  }));
  kill(getpid(), SIGTERM);
  first.get_future().wait();
  EXPECT_TRUE(signal.stop->load());
  kill(getpid(), SIGINT);
  second.get_future().wait();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tess
