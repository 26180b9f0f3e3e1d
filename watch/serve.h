// The watcher's run loop: converts the site's images as they change until a
// stop is requested or start-up fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/log/logger.h"
#include "watch/stop_signal.h"
#include "watch/watch_loop.h"

namespace tess {

// Runs the watcher on the calling thread; reports through the log only.
// `config_text` is the configuration file written into the "start" event.
// Gives 0 after a requested stop, 3 when another holder has the site lock,
// else the exit code of the failing error's kind.
int serve(Config config, std::string config_text, std::shared_ptr<Logger> logger, StopSignal stop,
          std::string version);

// Takes the paths of `pending` that are quiet for at least `settle` at `now`
// out of it, sorted component by component; younger ones keep their instants.
std::vector<std::filesystem::path> collect_settled(WatchLoop& loop, Instant now, std::chrono::seconds settle);

}  // namespace tess
