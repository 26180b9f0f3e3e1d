#include "watch/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace tess {

void stop_handler(const StopSignal& signal) {
  signal.stop->store(true);
  if (!signal.inventory_running->load()) return;
  std::lock_guard<std::mutex> lock(signal.abort_hook->mutex);
  if (signal.abort_hook->hook) (*signal.abort_hook->hook)();
}

bool install_interrupt_handler(std::function<void()> callback) {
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
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }
  return true;
}

}  // namespace tess
