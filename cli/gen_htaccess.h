// The Apache .htaccess rules that serve a site's variants.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/load.h"

namespace tess {

// The rules text, or the refusal: cache_dir outside the root, a control
// character in root or cache_dir, or a character of Apache's syntax in the
// cache's URL path or in `base`, the URL prefix of the root (--base).
std::expected<std::string, std::string> gen_htaccess(bool watcher, const LoadedConfig& loaded,
                                                     const std::optional<std::string>& base);

// A backslash before each of \ . + * ? ( ) | [ ] { } ^ $ and the blank.
std::string escape_regex(std::string_view text);

// "/" for no base or one of blanks and slashes; else "/" + the base without
// white space and slashes at its ends + "/" (blog, /blog and /blog/ give /blog/).
std::string normalize_base_prefix(const std::optional<std::string>& base);

}  // namespace tess
