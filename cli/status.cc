#include "cli/status.h"

#include "cli/unavailable.h"

namespace tess {

int print_status(const OutputMode& mode, bool, const LoadedConfig&, const std::optional<StatusSection>&) {
  return report_unavailable(mode, "status");
}

}  // namespace tess
