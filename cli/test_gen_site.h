// The site that the tests of the rule generators generate for: root
// /srv/www, the cache below it unless another is given.
#pragma once

#include "core/config/load.h"

namespace tess::testing {

inline LoadedConfig site(Policy policy, const char* cache = "/srv/www/tessaline") {
  LoadedConfig loaded;
  loaded.config.root = "/srv/www";
  loaded.config.cache_dir = cache;
  loaded.config.policy = policy;
  return loaded;
}

}  // namespace tess::testing
