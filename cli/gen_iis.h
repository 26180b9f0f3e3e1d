// The IIS web.config rules that serve a site's variants: the <rewrite> and
// <staticContent> sections to merge into the site's web.config.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/config/load.h"

namespace tess {

// The rules text, or the refusal: cache_dir outside the root, a control
// character in root or cache_dir, or a character of IIS's syntax in the
// cache's URL path. Every value is XML-escaped.
std::expected<std::string, std::string> gen_iis(bool watcher, const LoadedConfig& loaded);

}  // namespace tess
