// How a service names the site's configuration: the arguments it starts the
// program with, and the text that names the configuration in use.
#pragma once

#include <string>
#include <vector>

#include "core/config/load.h"

namespace tess {

// "--config" and the configuration file, or the batch tool's directory
// overrides ("--root", "--cache", "--state", made absolute).
std::vector<std::string> build_service_args(const LoadedConfig& loaded);

// The configuration file, or the service arguments joined with blanks.
std::string describe_config_source(const LoadedConfig& loaded);

}  // namespace tess
