#include "watch/svcstate.h"

namespace tess {

// Placeholders until the watcher's state file is kept: no state, not running.

std::optional<Json> load_service_state(const Config&) { return std::nullopt; }

WatcherStatus watcher_status(const std::optional<Json>&, bool, uint32_t,
                             std::chrono::system_clock::time_point) {
  return {};
}

Json watcher_status_json(const WatcherStatus&) { return Json::object(); }

std::vector<std::string> watcher_status_lines(const WatcherStatus&) { return {}; }

}  // namespace tess
