// The watcher's run loop: converts the site's images as they change until a
// stop is requested or start-up fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/error.h"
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

// Logs an inventory that ended on an error: "fs.error" with the error's own
// text. The text with the permission hint (after an access refusal) becomes
// the last error text, for watch.json alone.
void report_inventory_error(Logger& logger, const CoreError& error);

// The last error text the watcher reported, taken (none is left); a run that
// ends with a failure writes it into watch.json.
std::optional<std::string> take_last_error();

// Takes the paths of `pending` that are quiet for at least `settle` at `now`
// out of it, sorted component by component; younger ones keep their instants.
std::vector<std::filesystem::path> collect_settled(WatchLoop& loop, Instant now, std::chrono::seconds settle);

}  // namespace tess
