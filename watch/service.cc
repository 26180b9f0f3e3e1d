#include "watch/service.h"

#include "cli/unavailable.h"

namespace tess {

int install_service(const OutputMode& mode, const LoadedConfig&, const std::optional<std::string>&,
                    bool, bool, const PlatformDirs&) {
  return report_unavailable(mode, "service install");
}

int uninstall_service(const OutputMode& mode, const LoadedConfig&, bool, bool, const PlatformDirs&) {
  return report_unavailable(mode, "service uninstall");
}

}  // namespace tess
