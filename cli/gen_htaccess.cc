#include "cli/gen_htaccess.h"

#include "cli/unavailable.h"

namespace tess {

std::expected<std::string, std::string> gen_htaccess(bool, const LoadedConfig&,
                                                     const std::optional<std::string>&) {
  exit_unavailable("gen");
}

}  // namespace tess
