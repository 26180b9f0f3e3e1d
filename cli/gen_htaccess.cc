/*
 * Builds the Apache rules by filling three templates: a head that blocks direct requests, one
 * block per format of the policy, and a tail with the fallback and headers. gen_htaccess first
 * runs its checks on the paths and the base, so a refusal returns no partial text. The cache
 * prefix is escaped where it stands in a pattern and left plain in file paths and substitutions.
 */
#include "cli/gen_htaccess.h"

#include "cli/generated_values.h"
#include "cli/rule_pieces.h"
#include "cli/system.h"
#include "cli/text_template.h"
#include "core/config/values.h"
#include "worker/conversion.h"

namespace tess {
namespace {

// REDIRECT_STATUS is empty on the first pass and set after an internal redirect. The 404 therefore
// hits direct requests but not the rewritten ones, which run through these rules again.
constexpr std::string_view kHead = R"(# Paste it at the top of the .htaccess of the root (@root@), before the rules of a CMS,
# or inside the <Directory> block of the root in a virtual host.
<IfModule mod_rewrite.c>
  RewriteEngine On
  # Variants are reached only through the rewrites below; direct requests get 404.
  RewriteCond %{ENV:REDIRECT_STATUS} ^$
  RewriteRule ^/?@eprefix@/ - [NC,R=404,L]
  RewriteRule \.(?:@exts@)$ - [NC,E=TESSALINE_VARY:1]
  # A name with "%", "?" or "#" keeps its original: the substitution would read them as URL syntax.
)";

// The condition with "::" finds the directory: for a/b.jpg in /srv/www the test string is
// "a/b.jpg::/srv/www/a/b.jpg", so %2 is "/srv/www/". %2 refers to the last matched condition, so
// the check for the variant must follow it directly.
constexpr std::string_view kFormatBlock = R"(  # @label@ when the browser accepts it and the variant exists (%2 = the directory of this file).
  RewriteCond %{HTTP_ACCEPT} @accept@ [NC]
  RewriteCond $1 ![%?#]
  RewriteCond %{REQUEST_FILENAME} -f
  RewriteCond $1::%{REQUEST_FILENAME} ^(.+)::(.*/)\1$
  RewriteCond %2@prefix@/$1.@format@ -f
  RewriteRule ^/?(.+\.(?:@exts@))$ @base@@prefix@/$1.@format@ [NC,T=@mime@,L]
)";

// RedirectMatch sees the whole URL path, so the base stands before the prefix here. Apache renames
// variables after an internal redirect, hence the second Vary line with REDIRECT_.
constexpr std::string_view kTail = R"(</IfModule>
<IfModule !mod_rewrite.c>
  <IfModule mod_alias.c>
    # Without mod_rewrite no variant is served; direct requests still get 404.
    RedirectMatch 404 (?i)^@ebase@@eprefix@/
  </IfModule>
</IfModule>
<IfModule mod_headers.c>
  Header append Vary Accept env=TESSALINE_VARY
  Header append Vary Accept env=REDIRECT_TESSALINE_VARY
</IfModule>
AddType image/webp .webp
AddType image/avif .avif
)";

}  // namespace

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.+*?()|[]{}^$ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string normalize_base_prefix(const std::optional<std::string>& base) {
  std::string_view text = trim_unicode(base.value_or("/"));
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return "/";
  return "/" + std::string(text) + "/";
}

std::expected<std::string, std::string> gen_htaccess(bool watcher, const LoadedConfig& loaded,
                                                     const std::optional<std::string>& base) {
  const Config& config = loaded.config;
  if (auto ok = check_rule_paths(config, "Apache"); !ok) return std::unexpected(ok.error());
  std::expected<std::string, std::string> prefix =
      cache_url_prefix_inside_root(config, "Apache serves the variants with .htaccess rules only from inside the root");
  if (!prefix) return std::unexpected(prefix.error());
  std::string base_prefix = normalize_base_prefix(base);
  if (auto ok = refuse_url_syntax("--base", base_prefix, "Apache"); !ok) return std::unexpected(ok.error());

  std::string exts = extension_alternation(config);
  std::string text = rules_header("#", watcher, "htaccess", config.policy);
  text += fill_template(kHead, {{"root", path_display(config.root)}, {"eprefix", escape_regex(*prefix)}, {"exts", exts}});
  // The blocks end with the L flag, so the first format that fits wins and the order of
  // policy_formats is the order of preference.
  for (VariantFormat format : policy_formats(config.policy)) {
    text += fill_template(kFormatBlock, {{"label", format == VariantFormat::Avif ? "AVIF" : "WebP"},
                                         {"accept", accept_pattern(format)},
                                         {"prefix", *prefix},
                                         {"format", format_name(format)},
                                         {"exts", exts},
                                         {"base", base_prefix},
                                         {"mime", mime_type(format)}});
  }
  text += fill_template(kTail, {{"ebase", escape_regex(base_prefix)}, {"eprefix", escape_regex(*prefix)}});
  return text;
}

}  // namespace tess
