// The conversion worker of one site: where its site lock lives.
#pragma once

#include <filesystem>

#include "core/config/config.h"

namespace tess {

// The site lock file: "worker.lock" in the state directory.
std::filesystem::path site_lock_path(const Config& config);

}  // namespace tess
