// The site lock's use by the worker: one converting process per site. Taken
// in the state directory; a stale lock is taken over with a "lock.stale"
// event, and a lock later taken over by another process is reported once.
#pragma once

#include <filesystem>

#include "core/config/config.h"
#include "core/error.h"
#include "core/lock.h"
#include "core/log/logger.h"

namespace tess {

// The site lock file: "worker.lock" in the state directory.
std::filesystem::path site_lock_path(const Config& config);

// Takes the site lock; a live holder is the Locked error. When the heartbeat
// later finds the lock taken over, "lock.lost" is logged once and the
// lock's lost() turns true; the logger must outlive the lock.
Result<SiteLock> acquire_site_lock(const Config& config, Logger& logger);

}  // namespace tess
