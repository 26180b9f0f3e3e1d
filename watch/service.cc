/*
 * Answers requests to install or uninstall the watcher's service by reporting an error: macOS gets
 * its own text with exit code 2, other platforms the general "unavailable" report. The caller gets
 * the reporting function's return value, and nothing is installed or removed.
 */
#include "watch/service.h"

#include "cli/unavailable.h"

namespace tess {

int install_service(const OutputMode& mode, const LoadedConfig&, const std::optional<std::string>&,
                    bool, bool, const PlatformDirs& dirs) {
  if (dirs.platform == Platform::MacOs) {
    return report_error_text(mode, 2,
                             "macOS has no service for tessaline-watch: run it in the foreground "
                             "(tessaline-watch --config \xE2\x80\xA6)");
  }
  return report_unavailable(mode, "service install");
}

int uninstall_service(const OutputMode& mode, const LoadedConfig&, bool, bool, const PlatformDirs& dirs) {
  if (dirs.platform == Platform::MacOs) {
    return report_error_text(mode, 2, "macOS has no service for tessaline-watch");
  }
  return report_unavailable(mode, "service uninstall");
}

}  // namespace tess
