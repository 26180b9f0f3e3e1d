/*
 * Compares the helpers' results with exact expected texts. The quoting tests cover words that must
 * stay as they are and words with characters that systemd or a shell would interpret; the others
 * check replacement in one pass, the user per platform, the order of candidates and the display of
 * invalid UTF-8.
 */
#include "cli/system.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(QuoteShellArg, KeepsPlainWordsAndQuotesTheRest) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // The first four words are plain and come back unchanged; the rest gain double quotes. The
  // expected texts carry two layers of escaping, the C++ literal's and the unit's.
  const Case cases[] = {
      {"/usr/bin/tessaline-watch", "/usr/bin/tessaline-watch"},
      {"--config", "--config"},
      {"x+y=z,w", "x+y=z,w"},
      {"user@host:/a_b.c", "user@host:/a_b.c"},
      {"", "\"\""},
      {"/srv/my site/watch.toml", "\"/srv/my site/watch.toml\""},
      {"/srv/caf\xc3\xa9.toml", "\"/srv/caf\xc3\xa9.toml\""},
      {"C:\\ProgramData\\tessaline", "\"C:\\\\ProgramData\\\\tessaline\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // The unit's own expansion: specifiers and variables are doubled.
      {"/srv/100%/$HOME", "\"/srv/100%%/$$HOME\""},
      {"/srv/${x}", "\"/srv/$${x}\""},
      {"`id`", "\"`id`\""},
      {"a'b", "\"a'b\""},
      {"line\nExecStartPre=/bin/evil", "\"line\\x0aExecStartPre=/bin/evil\""},
      {"tab\there", "\"tab\\x09here\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_shell_arg(c.arg), c.quoted) << c.arg;
}

TEST(QuoteShWord, SingleQuotesWhatTheShellWouldExpand) {
  EXPECT_EQ(quote_sh_word("/usr/local/bin/tessaline-watch"), "/usr/local/bin/tessaline-watch");
  EXPECT_EQ(quote_sh_word(""), "''");
  // Within single quotes the shell leaves "$", backticks, backslashes and double quotes alone, so
  // the content is unchanged.
  EXPECT_EQ(quote_sh_word("/srv/$HOME `id` \\ \"x\""), "'/srv/$HOME `id` \\ \"x\"'");
  EXPECT_EQ(quote_sh_word("it's"), "'it'\\''s'");
}

TEST(ReplaceByteWithPair, ReplacesInOnePass) {
  EXPECT_EQ(replace_byte_with_pair("abc", '\\', "\\\\"), "abc");
  EXPECT_EQ(replace_byte_with_pair("\\", '\\', "\\\\"), "\\\\");
  EXPECT_EQ(replace_byte_with_pair("a\"b\"", '"', "\\\""), "a\\\"b\\\"");
  // The pair contains the replaced byte itself: two bytes give four, and scanning inserted text
  // again would give more.
  EXPECT_EQ(replace_byte_with_pair("aa", 'a', "aa"), "aaaa");
}

TEST(PickDefaultWebUser, ByPlatform) {
  // The last three platforms have no case of their own and reach the default branch.
  const std::pair<Platform, const char*> cases[] = {{Platform::Windows, "LocalService"},
                                                    {Platform::FreeBSD, "www"},
                                                    {Platform::Linux, "www-data"},
                                                    {Platform::MacOs, "www-data"},
                                                    {Platform::Other, "www-data"}};
  for (const auto& [platform, user] : cases) {
    PlatformDirs dirs;
    dirs.platform = platform;
    EXPECT_EQ(pick_default_web_user(dirs), user);
  }
}

TEST(VariantVariableNames, OnePerFormatInOrder) {
  // The result follows the list, so the caller decides which format is tried first.
  EXPECT_EQ(variant_variable_names({VariantFormat::Avif, VariantFormat::Webp}, "tessaline"),
            (std::vector<std::string>{"/tessaline$uri$tessaline_avif", "/tessaline$uri$tessaline_webp"}));
  EXPECT_TRUE(variant_variable_names({}, "p").empty());
}

TEST(PathDisplay, ReplacesInvalidUtf8) {
  EXPECT_EQ(path_display("/srv/caf\xc3\xa9"), "/srv/caf\xc3\xa9");
  // The literals are split because "a" would otherwise be read as another hex digit. The one
  // invalid byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(path_display("/srv/\xff" "a"), "/srv/\xef\xbf\xbd" "a");
}

}  // namespace
}  // namespace tess
