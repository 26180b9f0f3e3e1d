// The nginx rules that serve a site's variants to clients that accept them.
#pragma once

#include <optional>
#include <string>

#include "core/config/load.h"

namespace tess {

struct NginxRules {
  std::string location;            // for the server { } block (everything without split)
  std::optional<std::string> map;  // with split: the map for the http { } block
};

// `watcher` names tessaline-watch in the header. Does not fail.
NginxRules gen_nginx(bool watcher, const LoadedConfig& loaded, bool split);

}  // namespace tess
