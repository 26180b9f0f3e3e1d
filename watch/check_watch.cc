/*
 * Hands the check command to report_unavailable and returns its result, using only the output
 * mode.
 */
#include "watch/check_watch.h"

#include "cli/unavailable.h"

namespace tess {

int check_watch(const OutputMode& mode, const LoadedConfig&, const std::optional<std::string>&,
                const PlatformDirs&) {
  return report_unavailable(mode, "check");
}

}  // namespace tess
