// The IIS web.config rules that serve a site's variants.
#pragma once

#include <expected>
#include <string>

#include "core/config/load.h"

namespace tess {

// The rules text, or the refusal when cache_dir lies outside the root.
std::expected<std::string, std::string> gen_iis(bool watcher, const LoadedConfig& loaded);

}  // namespace tess
