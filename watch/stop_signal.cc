/*
 * Carries a stop request from a signal to the run loop. One thread takes SIGINT and SIGTERM with
 * sigwait and runs an ordinary callback, which may therefore lock mutexes, as stop_handler does.
 * That sets the flag, wakes the loop and, during an inventory, runs the hook that ends the
 * process. Copies of a StopSignal share the flags and the mutex-guarded slots.
 */
#include "watch/stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/files/whole_file.h"
#include "core/lock.h"
#include "core/log/events.h"

namespace tess {

void set_stop_waker(const StopSignal& signal, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(signal.waker->mutex);
  signal.waker->wake = std::move(wake);
}

void stop_handler(const StopSignal& signal, const std::function<void()>& before_abort) {
  // Set before the wake, so that a loop that wakes finds the flag already set.
  signal.stop->store(true);
  {
    std::lock_guard<std::mutex> lock(signal.waker->mutex);
    // Called under the lock: once set_stop_waker has returned, the earlier function is no longer
    // running. A wake function must not call set_stop_waker itself, which would deadlock.
    if (signal.waker->wake) signal.waker->wake();
  }
  if (!signal.inventory_running->load()) return;
  std::lock_guard<std::mutex> lock(signal.abort_hook->mutex);
  if (!signal.abort_hook->hook) return;
  if (before_abort) before_abort();
  (*signal.abort_hook->hook)();
}

void abort_inventory(const std::filesystem::path& lock_path, Logger& logger) {
  logger.log_last_event(make_log_event(
      events::kStop, {}, "stopped during an inventory; it continues at the next start"));
  // A lock taken over by another process after ours went stale stays.
  std::optional<LockHolder> holder = read_lock_holder(lock_path);
  if (holder && holder->pid == uint32_t(::getpid())) (void)remove_if_exists(lock_path);
  ::_exit(0);
}

void install_abort_inventory(const StopSignal& signal, std::filesystem::path lock_path,
                             std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(signal.abort_hook->mutex);
  if (signal.abort_hook->hook) return;
  signal.abort_hook->hook = [lock_path = std::move(lock_path), logger = std::move(logger)] {
    abort_inventory(lock_path, *logger);
  };
}

bool install_interrupt_handler(std::function<void()> callback) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
  try {
    std::thread([signals, callback = std::move(callback)] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) == 0) callback();
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread nothing would take the blocked signals, so they get their usual effect
    // back.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }
  return true;
}

}  // namespace tess
