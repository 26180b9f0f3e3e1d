/*
 * Turns the outcome of the core lock file into one Result: a held or failed lock becomes an error,
 * an acquired one is returned after a takeover by it is logged and a callback for its later loss
 * is set.
 */
#include "worker/site_lock.h"

#include <chrono>
#include <variant>

#include "core/config/path_text.h"
#include "core/files/directories.h"
#include "core/log/events.h"

namespace tess {

namespace fs = std::filesystem;

fs::path site_lock_path(const Config& config) { return config.state_dir / "worker.lock"; }

Result<SiteLock> acquire_site_lock(const Config& config, Logger& logger) {
  if (auto made = create_dirs(config.state_dir, state_dir_options()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const fs::path lock_path = site_lock_path(config);
  LockOutcome outcome = acquire_lock_file(lock_path, std::nullopt, state_dir_options(),
                                          std::chrono::system_clock::now());
  if (auto* held = std::get_if<LockHeld>(&outcome)) {
    return std::unexpected(
        CoreError::locked(display_path(lock_path), describe_lock_holder(held->holder)));
  }
  if (auto* failed = std::get_if<LockFailed>(&outcome)) return std::unexpected(failed->error);
  // std::get throws std::bad_variant_access on any other alternative, so the held and failed
  // outcomes must have returned before this.
  SiteLock lock = std::move(std::get<LockAcquired>(outcome).lock);
  if (const auto& taken = lock.taken_over()) {
    log_to(logger, events::kLockStale,
           {{"lock", display_path(lock_path)}, {"holder", describe_lock_holder(taken->first)}},
           "took over " + display_path(lock_path) + " (" + taken->second + ")");
  }
  // The path text is copied into the callback because lock_path ends with this function, while the
  // logger is held only by reference.
  lock.on_lost([&logger, lock_text = display_path(lock_path)](const LockHolder& holder) {
    const std::string holder_text = describe_lock_holder(holder);
    log_to(logger, events::kLockLost, {{"lock", lock_text}, {"holder", holder_text}},
           lock_text + " was taken over by " + holder_text);
  });
  return lock;
}

}  // namespace tess
