// The start of the watcher's event log.
#pragma once

#include <memory>

#include "core/config/config.h"
#include "core/log/logger.h"

namespace tess {

// The logger of the watcher ("watch") on the standard error stream or the
// [log] file; `quiet` lowers a terminal log to errors, a log file keeps its level.
std::shared_ptr<Logger> start_logger(Config config, bool quiet);

}  // namespace tess
