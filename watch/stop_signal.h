// The objects through which a running watcher is asked to stop: a stop flag,
// an inventory-running flag and a slot for the abort hook, shared by the run
// loop, the interrupt handler's thread and the service control handler.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/log/logger.h"

namespace tess {

struct AbortSlot {
  std::mutex mutex;
  std::optional<std::function<void()>> hook;  // ends the process
};

// What wakes the run loop from its wait for notifications, so that a stop
// is seen at once rather than at the end of the wait.
struct WakeSlot {
  std::mutex mutex;
  std::function<void()> wake;  // empty while no loop runs
};

struct StopSignal {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> inventory_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AbortSlot> abort_hook = std::make_shared<AbortSlot>();
  std::shared_ptr<WakeSlot> waker = std::make_shared<WakeSlot>();
};

// Sets the function that wakes the run loop (empty: none) for the signal's
// stops.
void set_stop_waker(const StopSignal& signal, std::function<void()> wake);

// Sets the stop flag and wakes the run loop; while an inventory runs, also
// calls the abort hook, after `before_abort` when one is given (the hook
// ends the process).
void stop_handler(const StopSignal& signal, const std::function<void()>& before_abort = nullptr);

// The abort hook's body: flushes the log and logs "stop", deletes the lock file
// when it names this process, and ends the process with exit code 0 at once,
// without running static destructors under the inventory's workers.
[[noreturn]] void abort_inventory(const std::filesystem::path& lock_path, Logger& logger);

// Installs abort_inventory for the lock file as the signal's abort hook,
// unless a hook is installed already.
void install_abort_inventory(const StopSignal& signal, std::filesystem::path lock_path,
                             std::shared_ptr<Logger> logger);

// Blocks SIGINT and SIGTERM in the calling thread (and in every thread it
// starts later) and starts one thread that waits for them and calls
// `callback` for each. Call it before any other thread starts. False when
// the thread cannot be started. SIGPIPE is ignored as well: a reader of the
// log stream that goes away loses its lines, never the process (which would
// leave the site locked).
bool install_interrupt_handler(std::function<void()> callback);

}  // namespace tess
