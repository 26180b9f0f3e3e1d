// The last step of building a Config: the rules its values must meet together
// and on the platform. The first rule broken is reported; nothing is repaired.
#pragma once

#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/error.h"
#include "core/platform.h"

namespace tess {

// Of `dirs` only the platform is read.
Status validate_config(const Config& config, const PlatformDirs& dirs);

// "exclude <pattern>: <glob error>" as a configuration error.
CoreError exclude_error(std::string_view pattern, std::string glob_error);

}  // namespace tess
