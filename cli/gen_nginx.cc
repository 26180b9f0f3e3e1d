#include "cli/gen_nginx.h"

#include "cli/unavailable.h"

namespace tess {

NginxRules gen_nginx(bool, const LoadedConfig&, bool) { exit_unavailable("gen"); }

}  // namespace tess
