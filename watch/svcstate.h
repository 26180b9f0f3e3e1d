// The watcher's state file watch.json (its pid, its last starts, how it last
// stopped) and the watcher's part of `status` computed from it and the site
// lock. The file is replaced atomically, so a reader sees a whole old or a
// whole new file; other keys found in it are kept as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "core/config/config.h"

namespace tess {

using SystemTime = std::chrono::system_clock::time_point;

struct WatcherStatus {
  bool running = false;
  std::optional<uint32_t> pid;       // only when running
  std::optional<std::string> since;  // the recorded start, only when running
  uint64_t starts_last_10_minutes = 0;
  std::optional<std::string> last_failure;
};

// watch.json in the state directory.
std::filesystem::path service_state_path(const std::filesystem::path& state_dir);

// The content of watch.json in the state directory; none when it is missing,
// unreadable or not JSON.
std::optional<Json> load_service_state(const Config& config);

// Writes the value pretty-printed with a final line feed; a failure is
// ignored, the watcher runs on without its record.
void save_service_state(const std::filesystem::path& state_dir, const Json& value);

// At start, before record_start: a recorded stop with a non-zero exit code
// becomes `last_failure`.
void record_failure_on_start(const Config& config);
// Appends the start to `starts` (the last 10 kept), sets `pid`, `started`
// and `stopped` = null.
void record_start(const Config& config, SystemTime now);
// Sets `stopped` to {at, exit_code, error}.
void record_stop(const Config& config, int exit_code, const std::optional<std::string>& error,
                 SystemTime now);

// "{at}, exit code {code}" and ": {error}" when the stop object has one;
// none for exit code 0 or no integer exit code.
std::optional<std::string> describe_failure(const Json& stop);

WatcherStatus watcher_status(const std::optional<Json>& state, bool lock_held, uint32_t holder_pid,
                             SystemTime now);

// The "watcher" member of the status object.
Json watcher_status_json(const WatcherStatus& status);

// The lines printed after the site's status.
std::vector<std::string> watcher_status_lines(const WatcherStatus& status);

}  // namespace tess
