/*
 * Fills text templates to produce nginx rules that answer an image request with a variant the
 * client accepts. gen_nginx checks the paths first, because later steps paste them into the text,
 * then adds a header, a block per policy format that turns the Accept header into a variable, and
 * the location rules. A cache with a URL prefix gets try_files rules; one without gets file tests
 * and rewrites into an internal location.
 */
#include "cli/gen_nginx.h"

#include <unicode/uchar.h>

#include <vector>

#include "cli/rule_pieces.h"
#include "cli/system.h"
#include "cli/text_template.h"
#include "core/config/values.h"
#include "core/utf8.h"
#include "worker/conversion.h"

namespace tess {
namespace {

// The first set defines the variable for clients that do not match. The value includes the dot:
// for a format named webp it is ".webp" or empty, ready to be appended to $uri.
constexpr std::string_view kVariableBlock = R"(set @var@ "";
if ($http_accept ~* "@accept@") {
    set @var@ ".@format@";
}
)";

// Gives the same values as kVariableBlock, but nginx accepts map in the http context alone, hence
// the separate text under split.
constexpr std::string_view kMapBlock = R"(map $http_accept @var@ {
    default        "";
    "~*@accept@" ".@format@";
}
)";

// try_files takes the first existing entry, so the order of the entries is the order of
// preference. The ^~ keeps regex locations, such as the one above it, from taking requests under
// the prefix.
constexpr std::string_view kInsideRoot = R"(location ~* \.(?:@exts@)$ {
    add_header Vary Accept;
    # No original, no variant: a deleted image is gone at once, not at the next run.
    if (!-f $request_filename) {
        return 404;
    }
    try_files @entries@ $uri =404;
}

# Variants are reached only through try_files above; direct requests get 404.
location ^~ /@prefix@/ {
    internal;
}
)";

constexpr std::string_view kOutsideRootHead = R"(location ~* \.(?:@exts@)$ {
    add_header Vary Accept;
    if (!-f $request_filename) {
        return 404;
    }
)";

// The first existing file wins, since "last" ends this pass and starts a new location search,
// which lands in the internal location of kOutsideRootTail.
constexpr std::string_view kOutsideRootRewrite = R"(    if (-f @test@) {
        rewrite ^ /.tessaline-cache$uri@var@ last;
    }
)";

// Starts with the brace that closes the location opened by kOutsideRootHead. Vary is repeated
// because a rewritten request takes its headers from this location, not from the first.
constexpr std::string_view kOutsideRootTail = R"(}

# The cache is outside the root (@cache@): variants are reached only through the rewrites above.
location ^~ /.tessaline-cache/ {
    internal;
    add_header Vary Accept;
    alias @alias@;
}
)";

std::string variable_of(VariantFormat format) { return "$tessaline_" + std::string(format_name(format)); }

// The variable (or map) block of each format of the policy.
std::string format_blocks(std::string_view block, Policy policy) {
  std::string text;
  for (VariantFormat format : policy_formats(policy)) {
    text += fill_template(block, {{"var", variable_of(format)},
                                  {"accept", accept_pattern(format)},
                                  {"format", format_name(format)}});
  }
  return text;
}

std::string inside_root_rules(const Config& config, const std::string& prefix) {
  std::span<const VariantFormat> formats = policy_formats(config.policy);
  std::string entries;
  for (const std::string& name :
       variant_variable_names(std::vector<VariantFormat>(formats.begin(), formats.end()), prefix)) {
    if (!entries.empty()) entries += ' ';
    entries += name;
  }
  return fill_template(kInsideRoot,
                       {{"exts", extension_alternation(config)}, {"entries", entries}, {"prefix", prefix}});
}

std::string outside_root_rules(const Config& config, const std::string& cache) {
  std::string text = fill_template(kOutsideRootHead, {{"exts", extension_alternation(config)}});
  for (VariantFormat format : policy_formats(config.policy)) {
    // The joined path holds "$", so it comes out quoted, and nginx still expands the variables
    // there: cache /srv/c gives "/srv/c$uri$tessaline_webp".
    text += fill_template(kOutsideRootRewrite, {{"test", quote_nginx_value(cache + "$uri" + variable_of(format))},
                                                {"var", variable_of(format)}});
  }
  return text + fill_template(kOutsideRootTail, {{"cache", cache}, {"alias", quote_nginx_value(cache + "/")}});
}

// cache_dir as displayed, without trailing slashes.
std::string cache_text(const Config& config) {
  // The size test keeps a lone "/": "/srv/c//" becomes "/srv/c", while "/" stays.
  std::string cache = path_display(config.cache_dir);
  while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
  return cache;
}

std::expected<void, std::string> check_nginx_paths(const Config& config) {
  if (auto ok = check_rule_paths(config, "nginx"); !ok) return ok;
  // nginx expands variables inside double quotes too: a "$" in the cache's
  // path would name a variable and stop the whole server.
  std::string cache = cache_text(config);
  if (!compute_cache_url_prefix(config) && cache.find('$') != std::string::npos) {
    return std::unexpected("cache_dir " + quote_str(cache) +
                           " holds \"$\", which nginx reads as a variable even inside quotes: "
                           "choose a cache_dir without it");
  }
  return {};
}

}  // namespace

std::string quote_nginx_value(std::string_view value) {
  bool quoted = false;
  for (size_t pos = 0; pos < value.size() && !quoted;) {
    char32_t c = decode_utf8(value, pos);
    quoted = u_isUWhiteSpace(static_cast<UChar32>(c)) ||
             std::u32string_view(U"\"';{}$\\").find(c) != std::u32string_view::npos;
  }
  if (!quoted) return std::string(value);
  // Backslashes are doubled first; the other way round, those added before the quotes would be
  // doubled too and the quote would end the argument early.
  return "\"" + replace_byte_with_pair(replace_byte_with_pair(value, '\\', "\\\\"), '"', "\\\"") + "\"";
}

std::expected<NginxRules, std::string> gen_nginx(bool watcher, const LoadedConfig& loaded, bool split) {
  const Config& config = loaded.config;
  if (auto ok = check_nginx_paths(config); !ok) return std::unexpected(ok.error());
  NginxRules rules;
  if (split) {
    std::string header = rules_header("#", watcher, "nginx --split", config.policy);
    rules.map = header +
                "# Include it in the http { } block (tessaline-location.conf goes in the server { } block).\n" +
                format_blocks(kMapBlock, config.policy);
    rules.text = header + "# Include it in the server { } block; tessaline-map.conf goes in the http { } block.\n";
  } else {
    // Set directives of the server block run before a location is chosen, so the variables are
    // ready for the rules below.
    rules.text = rules_header("#", watcher, "nginx", config.policy) +
                 "# Include it in the server { } block, next to root.\n" +
                 format_blocks(kVariableBlock, config.policy);
  }
  rules.text += "\n";
  std::optional<std::string> prefix = compute_cache_url_prefix(config);
  rules.text += prefix ? inside_root_rules(config, *prefix) : outside_root_rules(config, cache_text(config));
  return rules;
}

}  // namespace tess
