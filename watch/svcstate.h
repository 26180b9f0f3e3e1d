// The watcher's state file watch.json and the watcher's part of `status`
// computed from it and the site lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "core/config/config.h"

namespace tess {

struct WatcherStatus {
  bool running = false;
  std::optional<uint32_t> pid;     // only when running
  std::optional<std::string> since;  // the recorded start, only when running
  uint64_t starts_last_10_minutes = 0;
  std::optional<std::string> last_failure;
};

// The content of watch.json in the state directory; none when it is missing,
// unreadable or not JSON.
std::optional<Json> load_service_state(const Config& config);

WatcherStatus watcher_status(const std::optional<Json>& state, bool lock_held, uint32_t holder_pid,
                             std::chrono::system_clock::time_point now);

// The "watcher" member of the status object.
Json watcher_status_json(const WatcherStatus& status);

// The lines printed after the site's status.
std::vector<std::string> watcher_status_lines(const WatcherStatus& status);

}  // namespace tess
