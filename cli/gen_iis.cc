#include "cli/gen_iis.h"

#include "cli/unavailable.h"

namespace tess {

std::expected<std::string, std::string> gen_iis(bool, const LoadedConfig&) { exit_unavailable("gen"); }

}  // namespace tess
