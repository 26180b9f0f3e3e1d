/*
 * Checks the path and directory helpers mostly through tables of input and expected text, with the
 * platform passed in so that Windows and macOS rules run on whatever host builds the tests.
 * Directory lookups read their variables from a map instead of the process environment. A few
 * tests still depend on the host: the Homebrew probe, the current directory and the temporary
 * directory, and these work out their expectations from it.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <map>

namespace tess {
namespace {

// The map is moved into the returned closure, so the lookup owns its data. A name mapped to ""
// yields a present but empty string, while a missing name yields nothing; the cases where an empty
// variable counts as unset rely on that difference.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The macOS cases set HOMEBREW_PREFIX so that no probe of the host decides the result; "/brew/"
// checks that a trailing slash is not doubled. On Windows both directories are the same one below
// ProgramData.
TEST(PlatformDirsFor, PerPlatform) {
  struct Case {
    Platform platform;
    std::map<std::string, std::string> env;
    const char* config_dir;
    const char* state_base;
  };
  const Case cases[] = {
      {Platform::Linux, {}, "/etc/tessaline", "/var/lib/tessaline"},
      {Platform::Other, {}, "/etc/tessaline", "/var/lib/tessaline"},
      {Platform::FreeBSD, {}, "/usr/local/etc/tessaline", "/var/db/tessaline"},
      {Platform::MacOs, {{"HOMEBREW_PREFIX", "/brew"}}, "/brew/etc/tessaline", "/brew/var/tessaline"},
      {Platform::MacOs, {{"HOMEBREW_PREFIX", "/brew/"}}, "/brew/etc/tessaline", "/brew/var/tessaline"},
      {Platform::Windows, {}, "C:\\ProgramData\\tessaline", "C:\\ProgramData\\tessaline"},
      {Platform::Windows, {{"ProgramData", ""}}, "C:\\ProgramData\\tessaline", "C:\\ProgramData\\tessaline"},
      {Platform::Windows, {{"ProgramData", "D:\\Data"}}, "D:\\Data\\tessaline", "D:\\Data\\tessaline"},
  };
  for (const Case& c : cases) {
    PlatformDirs dirs = platform_dirs_for(c.platform, fake_env(c.env));
    // Compared as text, because path equality goes by components and would accept a doubled
    // separator such as "/brew//etc".
    EXPECT_EQ(dirs.config_dir.native(), c.config_dir);
    EXPECT_EQ(dirs.state_base.native(), c.state_base);
    EXPECT_EQ(dirs.platform, c.platform);
  }
}

TEST(PlatformDirsFor, EmptyHomebrewPrefixCountsAsUnset) {
  // With the variable empty the prefix comes from probing the disk, so the expectation repeats the
  // probe and holds on hosts with and without that directory.
  const bool opt = std::filesystem::exists("/opt/homebrew");
  const std::string prefix = opt ? "/opt/homebrew" : "/usr/local";
  PlatformDirs dirs = platform_dirs_for(Platform::MacOs, fake_env({{"HOMEBREW_PREFIX", ""}}));
  EXPECT_EQ(dirs.config_dir.native(), prefix + "/etc/tessaline");
  EXPECT_EQ(dirs.state_base.native(), prefix + "/var/tessaline");
}

// ".." is dropped here, not resolved: "/srv/../web/./site" keeps "srv". A backslash is part of a
// name on Linux and becomes "_", but separates components on Windows. The byte 0xff is no valid
// UTF-8 and turns into U+FFFD. A UNC prefix loses its dots and separators, so server and share run
// together as "fileserverweb".
TEST(SiteName, FromRoot) {
  struct Case {
    std::string root;
    Platform platform;
    const char* name;
  };
  const Case cases[] = {
      {"/var/www/html", Platform::Linux, "var-www-html"},
      {"/", Platform::Linux, "root"},
      {"", Platform::Linux, "root"},
      {"/srv/a?b/c d", Platform::Linux, "srv-a_b-c d"},
      {"/srv/x\ty", Platform::Linux, "srv-x_y"},
      {"/srv/../web/./site", Platform::Linux, "srv-web-site"},
      {"/srv/a\\b", Platform::Linux, "srv-a_b"},
      {"/srv/caf\xc3\xa9/\xff", Platform::Linux, "srv-caf\xc3\xa9-\xef\xbf\xbd"},
      {"C:\\inetpub\\wwwroot", Platform::Windows, "C-inetpub-wwwroot"},
      {"C:/inetpub/wwwroot", Platform::Windows, "C-inetpub-wwwroot"},
      {"D:\\", Platform::Windows, "D"},
      {"\\", Platform::Windows, "root"},
      {"\\\\?\\D:\\sites\\shop", Platform::Windows, "D-sites-shop"},
      {"\\\\file.server\\web\\site1", Platform::Windows, "fileserverweb-site1"},
      {"\\\\.\\pipe\\x", Platform::Windows, "pipe-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(site_name_from_root(c.root, c.platform), c.name) << c.root;
}

// The host is lower-cased and brackets and colons become "-": "[::1]" gives "---1-", then "-3000"
// is appended. In the last case the two bytes c2 85 form a single control character, so with 7f
// before them they add two underscores, not three.
TEST(SiteName, FromOriginAndSanitize) {
  EXPECT_EQ(site_name_from_origin("ImageHost", 8080), "imagehost-8080");
  EXPECT_EQ(site_name_from_origin("Host_Name", std::nullopt), "host_name");
  EXPECT_EQ(site_name_from_origin("[::1]", 3000), "---1--3000");
  EXPECT_EQ(site_name_from_origin("", 80), "-80");
  EXPECT_EQ(sanitize_site_name("a<b>c:d\"e/f\\g|h?i*j\x7f\xc2\x85\xc3\xa9 k"), "a_b_c_d_e_f_g_h_i_j__\xc3\xa9 k");
}

// The separator follows the platform stored in the directories, not the host's.
TEST(SiteBaseDir, DirectChildOfStateBase) {
  PlatformDirs linux_dirs = platform_dirs_for(Platform::Linux, fake_env({}));
  EXPECT_EQ(site_base_dir(linux_dirs, "var-www").native(), "/var/lib/tessaline/var-www");
  PlatformDirs windows_dirs = platform_dirs_for(Platform::Windows, fake_env({}));
  EXPECT_EQ(site_base_dir(windows_dirs, "C-web").native(), "C:\\ProgramData\\tessaline\\C-web");
}

// A ".." with nothing left to cancel is kept in a relative path ("a/../../b" gives "../b") and
// dropped after a root. "C:..\x" has a drive but no root, so its ".." stays, while a UNC share
// acts as a root that ".." cannot leave.
TEST(NormalizePath, Lexical) {
  struct Case {
    const char* path;
    Platform platform;
    const char* normal;
  };
  const Case cases[] = {
      {"/a/./b/../c/", Platform::Linux, "/a/c"},
      {"//a//b", Platform::Linux, "/a/b"},
      {"/a/../..", Platform::Linux, "/"},
      {"/../srv", Platform::Linux, "/srv"},
      {"../x", Platform::Linux, "../x"},
      {"../../x", Platform::Linux, "../../x"},
      {"a/../../b", Platform::Linux, "../b"},
      {"a/..", Platform::Linux, ""},
      {"C:\\a\\.\\b\\..\\c", Platform::Windows, "C:\\a\\c"},
      {"C:/a/b", Platform::Windows, "C:\\a\\b"},
      {"C:\\..\\x", Platform::Windows, "C:\\x"},
      {"C:..\\x", Platform::Windows, "C:..\\x"},
      {"\\\\server\\share\\..\\x", Platform::Windows, "\\\\server\\share\\x"},
      {"\\\\?\\C:\\a\\..\\b", Platform::Windows, "\\\\?\\C:\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.path, c.platform).native(), c.normal) << c.path;
}

// "\top" has a root but no drive, so it takes the drive of the base and drops the rest of it; a
// path with its own drive and root replaces the base entirely.
TEST(ResolvePath, AgainstBase) {
  EXPECT_EQ(resolve_path("cache", "/srv/site").native(), "/srv/site/cache");
  EXPECT_EQ(resolve_path("../state", "/srv/site/").native(), "/srv/state");
  EXPECT_EQ(resolve_path("/abs/./x", "/srv").native(), "/abs/x");
  EXPECT_EQ(resolve_path("cache", "C:\\site", Platform::Windows).native(), "C:\\site\\cache");
  EXPECT_EQ(resolve_path("D:\\x\\..\\y", "C:\\site", Platform::Windows).native(), "D:\\y");
  EXPECT_EQ(resolve_path("\\top", "C:\\site", Platform::Windows).native(), "C:\\top");
}

TEST(MakeAbsolute, UsesCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().native();
  EXPECT_EQ(make_absolute("x/./y").native(), cwd + "/x/y");
  EXPECT_EQ(make_absolute("/a/../b").native(), "/b");
}

// Case is ignored for the drive letter alone, so "Web" and "web" differ. "C:\a" and "C:a" differ
// in having a root, as do the two verbatim forms of "C:", whereas a UNC or device prefix counts as
// rooted with or without the final separator.
TEST(SamePath, Lexical) {
  struct Case {
    const char* a;
    const char* b;
    Platform platform;
    bool same;
  };
  const Case cases[] = {
      {"/srv/www", "/srv//www/", Platform::Linux, true},
      {"/srv/./www", "/srv/www", Platform::Linux, true},
      {"/srv/www", "/srv/WWW", Platform::Linux, false},
      {"/srv/a/../www", "/srv/www", Platform::Linux, false},
      {"/srv/www", "srv/www", Platform::Linux, false},
      {"C:\\Web\\site", "c:/Web/site/", Platform::Windows, true},
      {"C:\\Web\\site", "C:\\web\\site", Platform::Windows, false},
      {"C:\\web", "D:\\web", Platform::Windows, false},
      {"\\\\?\\C:\\web", "C:\\web", Platform::Windows, false},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\a\\", Platform::Windows, true},
      {"\\\\srv\\share", "\\\\srv\\share\\", Platform::Windows, true},
      {"\\\\.\\pipe", "\\\\.\\pipe\\", Platform::Windows, true},
      {"\\\\?\\C:", "\\\\?\\C:\\", Platform::Windows, false},
      {"C:\\a", "C:a", Platform::Windows, false},
      {"a\\b", "a/b", Platform::Linux, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b, c.platform), c.same) << c.a << " vs " << c.b;
}

// Whole components are compared, so "/srv/wwwx" is not inside "/srv/www" although its text begins
// with it.
TEST(PathInside, ComponentPrefix) {
  EXPECT_TRUE(path_inside("/srv/www/cache", "/srv/www"));
  EXPECT_TRUE(path_inside("/srv/www", "/srv/www/"));
  EXPECT_FALSE(path_inside("/srv/wwwx", "/srv/www"));
  EXPECT_FALSE(path_inside("/srv", "/srv/www"));
  EXPECT_TRUE(path_inside("c:\\Web\\x", "C:/Web", Platform::Windows));
  EXPECT_TRUE(path_inside("\\\\srv\\share\\site", "\\\\srv\\share", Platform::Windows));
}

// Two missing components are climbed before the existing directory is reached. A relative path
// without any existing ancestor ends at "/", not at the current directory.
TEST(FindExistingAncestor, ClimbsToExisting) {
  const auto dir = std::filesystem::temp_directory_path();
  EXPECT_EQ(find_existing_ancestor(dir), dir);
  EXPECT_EQ(find_existing_ancestor(dir / "no-such-tessaline-dir" / "x"), dir);
  EXPECT_EQ(find_existing_ancestor("no-such-tessaline-rel/x").native(), "/");
}

}  // namespace
}  // namespace tess
