// What the service plans use of the host, in one place so that tests can
// replace each part: the fixed paths of the init systems (below a root), the
// external commands, the user the process runs as, the program's own path,
// the Windows service manager and the pause between its status queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "service/command_runner.h"
#include "service/service_manager.h"
#include "service/service_paths.h"

namespace tess {

struct ServiceHost {
  ServicePaths paths;
  CommandRunner* commands = nullptr;
  std::function<uint32_t()> effective_uid;
  std::function<std::filesystem::path()> executable;
  ServiceManager* manager = nullptr;
  std::function<void(std::chrono::seconds)> sleep;
};

// The real host: "/", the system's runner and manager, geteuid, the
// program's canonical path, a real sleep.
ServiceHost system_service_host();

}  // namespace tess
