// The nginx rules that serve a site's variants to clients that accept them:
// one text for the server { } block, or a map for the http { } block and a
// location text for the server { } block.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/load.h"

namespace tess {

struct NginxRules {
  std::string text;                // the inline rules, or with split the location file
  std::optional<std::string> map;  // with split: the map for the http { } block
};

// `watcher` names tessaline-watch in the header. Refused when root or
// cache_dir holds a control character, when the cache's URL path holds a
// character of nginx's syntax, and when a cache outside the root holds "$".
std::expected<NginxRules, std::string> gen_nginx(bool watcher, const LoadedConfig& loaded, bool split);

// The value as one nginx argument: double-quoted, with \ and " escaped, when
// it holds white space or one of " ' ; { } $ \.
std::string quote_nginx_value(std::string_view value);

}  // namespace tess
