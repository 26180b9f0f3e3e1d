// The Windows service entry: hands the process to the service control
// dispatcher, which runs the watcher until the service manager stops it.
#pragma once

#include <expected>
#include <string>

#include "core/config/load.h"

namespace tess {

// Keeps the configuration for the service entry and runs the dispatcher;
// fails with "not started by the service manager: …" outside it.
std::expected<void, std::string> run_as_service(LoadedConfig loaded);

}  // namespace tess
