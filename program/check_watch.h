// The check command of the watcher: the site's check items, then the
// watcher's own: whether root's file system sends change notifications,
// whether the directories to watch fit the system's watch limit, and when
// the next scheduled inventory runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/check.h"
#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"

namespace tess {

// What the watcher's items ask of the system beyond the site checks.
class WatchCheckHost : public CheckHost {
 public:
  // fs.inotify.max_user_watches; none when it cannot be read.
  virtual std::optional<uint64_t> max_user_watches() const = 0;
};

const WatchCheckHost& system_watch_check_host();

// Prints "Checking <source>:" (not under json or quiet) and the items; gives
// 2 when an item failed, else 0. `web_user` is also checked for read access.
int check_watch(const OutputMode& mode, const LoadedConfig& loaded,
                const std::optional<std::string>& web_user, const PlatformDirs& dirs);

// The watcher's own items, judged at the wall-clock time `now`.
std::vector<CheckItem> watcher_check_items(const Config& config, Platform platform, const WatchCheckHost& host,
                                           std::chrono::system_clock::time_point now);

// The directories one watch each is needed for: root and every directory
// below it that the watcher watches (the excluded patterns are watched too;
// the cache, the state directory and hidden names are not).
uint64_t count_watched_directories(const Config& config);

// The watch-limit item for that many directories against the limit.
CheckItem watch_limit_item(uint64_t directories, std::optional<uint64_t> limit);

}  // namespace tess
