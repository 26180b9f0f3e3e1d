#include "core/site_dirs.h"

namespace tess {

Result<PreparedDirs> prepare_site_directories(const Config&, const PlatformDirs&,
                                              const std::optional<std::string>&, bool) {
  return std::unexpected(CoreError::io_message("prepare", "prepare is not available in this build"));
}

}  // namespace tess
