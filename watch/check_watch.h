// The check command of the watcher: the site's check items and the watcher's
// own (notifications, the watch limit, the schedule).
#pragma once

#include <optional>
#include <string>

#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"

namespace tess {

// Prints "Checking <source>:" (not under json or quiet) and the items; gives
// 2 when an item failed, else 0. `web_user` is also checked for read access.
int check_watch(const OutputMode& mode, const LoadedConfig& loaded,
                const std::optional<std::string>& web_user, const PlatformDirs& dirs);

}  // namespace tess
