/*
 * Builds the IIS rules as an XML fragment: a rule that blocks direct requests, one rewrite rule
 * per format, then outbound rules and MIME types. As with Apache, the path checks come before any
 * text is made. Values from the configuration are escaped for XML when they enter a template, and
 * for regular expressions before that where they are part of a pattern.
 */
#include "cli/gen_iis.h"

#include "cli/gen_htaccess.h"
#include "cli/rule_pieces.h"
#include "cli/system.h"
#include "cli/text_template.h"
#include "worker/conversion.h"

namespace tess {
namespace {

// This rule stands before the rewrites, so it tests the URL as requested and not the one a later
// rule produces.
constexpr std::string_view kHead = R"(<!-- Merge <rewrite> and <staticContent> into <system.webServer> of the site's web.config. -->
<rewrite>
  <rules>
    <!-- Variants are reached only through the rewrites below; direct requests get 404. -->
    <rule name="tessaline-deny" stopProcessing="true">
      <match url="^@eprefix@/" ignoreCase="true" />
      <action type="CustomResponse" statusCode="404" statusReason="Not Found" statusDescription="Not Found" />
    </rule>
)";

// {R:1} is the path matched by the url pattern. The disk check needs the prefix with backslashes
// and the rewrite needs it with slashes, hence two placeholders. APPL_PHYSICAL_PATH ends in a
// backslash, so none is added before the prefix.
constexpr std::string_view kFormatRule = R"(    <rule name="tessaline-@format@" stopProcessing="true">
      <match url="^(.+\.(?:@exts@))$" ignoreCase="true" />
      <conditions>
        <add input="{HTTP_ACCEPT}" pattern="@accept@" />
        <add input="{REQUEST_FILENAME}" matchType="IsFile" />
        <add input="{APPL_PHYSICAL_PATH}@wprefix@\{R:1}.@format@" matchType="IsFile" />
      </conditions>
      <action type="Rewrite" url="@prefix@/{R:1}.@format@" />
    </rule>
)";

// The optional ending in the patterns covers both the original and the rewritten URL, such as
// a.jpg and a.jpg.webp. Each remove precedes its mimeMap because IIS rejects a duplicate entry for
// an extension.
constexpr std::string_view kTail = R"(  </rules>
  <outboundRules>
    <rule name="tessaline-vary">
      <match serverVariable="RESPONSE_Vary" pattern=".*" />
      <conditions>
        <add input="{URL}" pattern="\.(?:@exts@)(?:\.(?:webp|avif))?$" />
      </conditions>
      <action type="Rewrite" value="Accept" />
    </rule>
    <!-- IIS builds the ETag from the modification time only, which a variant shares with its original:
         drop it on these responses so that the two never share a validator (Last-Modified still gives 304). -->
    <rule name="tessaline-etag">
      <match serverVariable="RESPONSE_ETag" pattern=".+" />
      <conditions>
        <add input="{URL}" pattern="\.(?:@exts@)(?:\.(?:webp|avif))?$" />
      </conditions>
      <action type="Rewrite" value="" />
    </rule>
  </outboundRules>
</rewrite>
<staticContent>
  <remove fileExtension=".webp" />
  <mimeMap fileExtension=".webp" mimeType="image/webp" />
  <remove fileExtension=".avif" />
  <mimeMap fileExtension=".avif" mimeType="image/avif" />
</staticContent>
)";

// The text as XML attribute content.
std::string xml_escape(std::string_view text) {
  // One pass over the input, so the ampersand of an entity just written is not escaped again:
  // "a&<" gives "a&amp;&lt;".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> gen_iis(bool watcher, const LoadedConfig& loaded) {
  const Config& config = loaded.config;
  if (auto ok = check_rule_paths(config, "IIS"); !ok) return std::unexpected(ok.error());
  std::expected<std::string, std::string> prefix =
      cache_url_prefix_inside_root(config, "IIS serves the variants with URL Rewrite only from inside the root");
  if (!prefix) return std::unexpected(prefix.error());
  std::string header = rules_header("<!--", watcher, "iis", config.policy);
  // Drops the line end of the header so that the comment closes on the same line.
  header.pop_back();
  std::string exts = xml_escape(extension_alternation(config));
  std::string text = header + " -->\n";
  // The regex escape comes first because the XML parser undoes its own layer before URL Rewrite
  // reads the pattern.
  text += fill_template(kHead, {{"eprefix", xml_escape(escape_regex(*prefix))}});
  // Each rule stops processing when it applies, so the order of policy_formats decides between
  // formats the browser accepts alike.
  for (VariantFormat format : policy_formats(config.policy)) {
    text += fill_template(kFormatRule, {{"format", format_name(format)},
                                        {"exts", exts},
                                        {"accept", xml_escape(accept_pattern(format))},
                                        {"wprefix", xml_escape(replace_byte_with_pair(*prefix, '/', "\\"))},
                                        {"prefix", xml_escape(*prefix)}});
  }
  text += fill_template(kTail, {{"exts", exts}});
  return text;
}

}  // namespace tess
