/*
 * Fills a ServiceHost with the real parts; the values are positional and must follow the order of
 * its fields.
 */
#include "service/service_host.h"

#include <unistd.h>

#include <thread>

#include "cli/unit.h"

namespace tess {

ServiceHost system_service_host() {
  return {ServicePaths{},
          &system_command_runner(),
          [] { return static_cast<uint32_t>(::geteuid()); },
          find_service_executable,
          &system_service_manager(),
          [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
}

}  // namespace tess
