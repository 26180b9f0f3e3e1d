// The Apache .htaccess rules that serve a site's variants.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/config/load.h"

namespace tess {

// The rules text, or the refusal when cache_dir lies outside the root.
// `base` is the URL prefix of the root.
std::expected<std::string, std::string> gen_htaccess(bool watcher, const LoadedConfig& loaded,
                                                     const std::optional<std::string>& base);

}  // namespace tess
