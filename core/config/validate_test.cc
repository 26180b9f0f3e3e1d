/*
 * Breaks a passing configuration one change at a time and compares the whole message of the
 * refusal. `check` applies a change to a fresh base and returns the message, or an empty text when
 * the configuration passes, so accepted and refused values can share one table. Further tests
 * cover Windows paths and exclude patterns that fail only when case is ignored, only as a set, or
 * by their sheer number.
 */
#include "core/config/validate.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/glob_set.h"

namespace tess {
namespace {

// The base that the tests alter. cache_dir lies inside root, which is allowed, and state_dir lies
// outside both.
Config valid_config() {
  Config config;
  config.root = "/srv/site";
  config.cache_dir = "/srv/site/tessaline";
  config.state_dir = "/var/lib/tessaline/srv-site/state";
  config.watch = WatchSettings{};
  return config;
}

// The message of the first rule broken, or "" when the configuration passes.
std::string check(const std::function<void(Config&)>& change, Platform platform = Platform::Linux) {
  // A new configuration for each call, so no change carries over to the next case.
  Config config = valid_config();
  change(config);
  auto result = validate_config(config, PlatformDirs{"/etc/tessaline", "/var/lib/tessaline", platform});
  if (result) return "";
  // Checks the kind of every refusal here, so the cases need to state only the message.
  EXPECT_EQ(result.error().kind, ErrorKind::Configuration);
  return result.error().message;
}

// Guards the base itself: if it broke a rule, cases meant to pass would fail, and later rules
// would be hidden behind that one.
TEST(ValidateConfig, DefaultsPass) { EXPECT_EQ(check([](Config&) {}), ""); }

// Many cases come in pairs around a limit: quality 100 passes and 100.5 does not, 256 threads pass
// and 257 do not, file_mode 0600 passes and 0400 does not. An empty expected message means that
// the configuration is accepted.
TEST(ValidateConfig, EveryRuleAndItsMessage) {
  struct Case {
    std::function<void(Config&)> change;
    std::string message;
  };
  const std::string unsupported = " is not a supported input (jpg, jpeg, jpe, jfif, png, gif)";
  // 100.1f must show as `100.1`; widened to double first, it would show the digits of
  // 100.09999847. Sizes are rounded up to whole units, so 1025 bytes read `2KB` beside `1KB` for
  // 1024. The strings with a NUL are built with an explicit length, because without it the
  // constructor would stop at the NUL and `"/\0x"` would be just `/`.
  const Case cases[] = {
      {[](Config& c) { c.min_saving = 0; }, ""},
      {[](Config& c) { c.min_saving = -0.0; }, ""},
      {[](Config& c) { c.min_saving = 1; }, "min_saving must be in [0, 1), got 1"},
      {[](Config& c) { c.min_saving = 1.5; }, "min_saving must be in [0, 1), got 1.5"},
      {[](Config& c) { c.min_saving = -0.25; }, "min_saving must be in [0, 1), got -0.25"},
      {[](Config& c) { c.min_saving = std::nan(""); }, "min_saving must be in [0, 1), got NaN"},
      // Shortest digits padded with zeros, not the exact decimal expansion.
      {[](Config& c) { c.min_saving = 1e23; }, "min_saving must be in [0, 1), got 100000000000000000000000"},
      {[](Config& c) { c.min_saving = std::numeric_limits<double>::infinity(); },
       "min_saving must be in [0, 1), got inf"},
      {[](Config& c) { c.webp.quality = 100; }, ""},
      {[](Config& c) { c.webp.quality = 100.5f; }, "webp.quality must be 0..=100, got 100.5"},
      {[](Config& c) { c.webp.quality = 250; }, "webp.quality must be 0..=100, got 250"},
      {[](Config& c) { c.webp.quality = 100.1f; }, "webp.quality must be 0..=100, got 100.1"},
      {[](Config& c) { c.webp.quality = 1e30f; },
       "webp.quality must be 0..=100, got 1000000000000000000000000000000"},
      {[](Config& c) { c.webp.quality = -0.5f; }, "webp.quality must be 0..=100, got -0.5"},
      {[](Config& c) { c.avif.quality = 100; }, ""},
      {[](Config& c) { c.avif.quality = 101; }, "avif.quality must be 0..=100, got 101"},
      {[](Config& c) { c.avif.threads = 256; }, ""},
      {[](Config& c) { c.avif.threads = 257; }, "avif.threads must be at most 256 (0 = preset default)"},
      {[](Config& c) { c.extensions = {}; }, "extensions is empty"},
      {[](Config& c) { c.extensions = {"JPG", "Png", "jpe", "JFIF"}; }, ""},
      {[](Config& c) { c.extensions = {"jpg", "webp", "tiff"}; }, "extensions: webp" + unsupported},
      {[](Config& c) { c.extensions = {".jpg"}; }, "extensions: .jpg" + unsupported},
      {[](Config& c) { c.extensions = {""}; }, "extensions: " + unsupported},
      {[](Config& c) { c.exclude = {"a/**/b", "*.tmp", "{x,y}"}; }, ""},
      {[](Config& c) { c.exclude = {"ok/*", "[abc", "{a"}; },
       "exclude [abc: error parsing glob '[abc': unclosed character class; missing ']'"},
      {[](Config& c) { c.compare_inode = true; }, ""},
      {[](Config& c) { c.max_pixels = 0; }, "max_pixels and max_frames must be positive"},
      {[](Config& c) { c.max_frames = 0; }, "max_pixels and max_frames must be positive"},
      {[](Config& c) { c.max_size = 0; c.min_size = 1 << 30; }, ""},
      {[](Config& c) { c.min_size = c.max_size; }, "min_size (10MB) must be below max_size (10MB)"},
      {[](Config& c) { c.min_size = 1025; c.max_size = 1024; }, "min_size (2KB) must be below max_size (1KB)"},
      {[](Config& c) { c.jobs = 0; }, "jobs must be at least 1"},
      {[](Config& c) { c.records_max_readers = 0; },
       "records_max_readers and records_map_size_mb must be positive"},
      {[](Config& c) { c.records_map_size_mb = 0; },
       "records_max_readers and records_map_size_mb must be positive"},
      {[](Config& c) { c.log.max_size_mb = 0; }, "log.max_size_mb must be at least 1"},
      {[](Config& c) { c.file_mode = 0600; }, ""},
      {[](Config& c) { c.file_mode = 0400; }, "file_mode 0400 must let the owner read and write (0600 at least)"},
      {[](Config& c) { c.dir_mode = 0700; }, ""},
      {[](Config& c) { c.dir_mode = 0600; }, "dir_mode 0600 must give the owner rwx (0700 at least)"},
      {[](Config& c) { c.group = " "; }, "group is empty (remove it to inherit)"},
      {[](Config& c) { c.group = "\u3000"; }, "group is empty (remove it to inherit)"},
      {[](Config& c) { c.group = "www"; }, ""},
      {[](Config& c) { c.cache_dir = "cache"; }, "root, cache_dir and state_dir must be absolute paths"},
      {[](Config& c) { c.cache_dir = "/srv/site/"; },
       "cache_dir (/srv/site/) must not be root or one of its parents"},
      {[](Config& c) { c.cache_dir = "/srv"; }, "cache_dir (/srv) must not be root or one of its parents"},
      {[](Config& c) { c.cache_dir = "/srv/site/cache"; }, ""},
      {[](Config& c) { c.state_dir = "/srv/site"; },
       "state_dir (/srv/site) must not be root or one of its parents"},
      {[](Config& c) { c.state_dir = "/srv/site/tessaline/state"; },
       "state_dir (/srv/site/tessaline/state) and cache_dir (/srv/site/tessaline) must be separate "
       "directories, neither inside the other"},
      {[](Config& c) { c.cache_dir = "/var/lib/tessaline/srv-site/state/c"; },
       "state_dir (/var/lib/tessaline/srv-site/state) and cache_dir (/var/lib/tessaline/srv-site/state/c) must "
       "be separate directories, neither inside the other"},
      {[](Config& c) { c.cache_dir = c.state_dir; },
       "state_dir (/var/lib/tessaline/srv-site/state) and cache_dir (/var/lib/tessaline/srv-site/state) must "
       "be separate directories, neither inside the other"},
      // A NUL would cut the name the system acts on: "/\0x" is "/" for it.
      {[](Config& c) { c.cache_dir = std::string("/\0x", 3); }, "cache_dir must not contain a NUL character"},
      {[](Config& c) { c.root = std::string("/srv/site\0/a", 12); }, "root must not contain a NUL character"},
      {[](Config& c) { c.state_dir = std::string("/var/lib/t\0x", 12); },
       "state_dir must not contain a NUL character"},
      {[](Config& c) { c.log.file = std::string("/var/log/t\0x", 12); }, "log.file must not contain a NUL character"},
      {[](Config& c) { c.group = std::string("www\0adm", 7); }, "group must not contain a NUL character"},
      // Only the first broken rule is reported.
      {[](Config& c) { c.min_saving = 2; c.jobs = 0; }, "min_saving must be in [0, 1), got 2"},
  };
  // The index is printed because a lambda has no readable form; it counts from 0.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(check(cases[i].change), cases[i].message) << "case " << i;
}

TEST(ValidateConfig, CompareInodeIsRefusedOnWindowsOnly) {
  auto inode = [](Config& c) { c.compare_inode = true; };
  // The base's paths start with a slash and are absolute on these four, so no directory rule
  // interferes.
  for (Platform platform : {Platform::Linux, Platform::FreeBSD, Platform::MacOs, Platform::Other}) {
    EXPECT_EQ(check(inode, platform), "");
  }
  // Windows paths leave the inode rule as the only one broken. It would be reported in any case,
  // since values are checked before directories.
  auto windows = [](Config& c) {
    c.compare_inode = true;
    c.root = "C:\\site";
    c.cache_dir = "C:\\site\\tessaline";
    c.state_dir = "C:\\ProgramData\\tessaline\\C-site\\state";
  };
  EXPECT_EQ(check(windows, Platform::Windows), "compare_inode is not supported on Windows");
}

TEST(ValidateConfig, WindowsPathsCompareDriveLettersWithoutCase) {
  auto dirs = [](Config& c) {
    c.root = "C:\\site";
    // The drive is written in lower case here and in upper case in root; it is recognised as a
    // parent only if that difference is ignored.
    c.cache_dir = "c:\\";
    c.state_dir = "C:\\ProgramData\\tessaline\\C-site\\state";
  };
  EXPECT_EQ(check(dirs, Platform::Windows), "cache_dir (c:\\) must not be root or one of its parents");
  auto share = [](Config& c) {
    c.root = "\\\\files\\web\\site";
    // The share is itself the parent of a directory on it, so it is refused like any other parent
    // of root.
    c.cache_dir = "\\\\files\\web";
    c.state_dir = "C:\\ProgramData\\tessaline\\filesweb-site\\state";
  };
  EXPECT_EQ(check(share, Platform::Windows), "cache_dir (\\\\files\\web) must not be root or one of its parents");
  // The base's paths have no drive and so are not absolute on Windows, although they pass on
  // Linux.
  EXPECT_EQ(check([](Config&) {}, Platform::Windows), "root, cache_dir and state_dir must be absolute paths");
}

// The image filter compiles the patterns case-insensitively into one set;
// a pattern list it could not compile is refused here, never left out there.
TEST(ValidateConfig, ExcludeMustCompileAsTheImageFilterCompilesIt) {
  std::string theta;
  // The letter takes two bytes in UTF-8, so the pattern is 160000 bytes long.
  for (int i = 0; i < 80000; ++i) theta += "\u03b8";
  // Case folding makes this pattern too large for the regular-expression
  // engine only when it ignores case.
  ASSERT_TRUE(compile_glob(theta));
  // Together with the line before, this proves the premise: the pattern compiles as written and
  // fails only when case is ignored. If a change of engine limits broke that, the test would stop
  // here and not pass for another reason.
  ASSERT_FALSE(compile_glob(theta, {.case_insensitive = true}));
  // A good pattern stands first, so the message has to pick out the one that fails.
  const std::string alone = check([&](Config& c) { c.exclude = {"ok/*", theta}; });
  // Only the beginning is compared, up to where the engine's own words follow. On failure 40 bytes
  // are printed, not the huge pattern twice.
  EXPECT_TRUE(alone.starts_with("exclude " + theta + ": error parsing glob '" + theta + "': ")) << alone.substr(0, 40);

  const std::string wide(40000, 'k');
  // Each compiles alone; the one set the filter matches with does not.
  ASSERT_TRUE(compile_glob(wide, {.case_insensitive = true}));
  // The message names neither pattern, because the fault belongs to the set as a whole.
  EXPECT_EQ(check([&](Config& c) { c.exclude = {"ok/*", wide}; }), "exclude: glob set too large to compile");
}

TEST(ValidateConfig, HugeExcludeListIsRefusedWithoutEngineOutput) {
  std::vector<std::string> million;
  // The number at the end makes each pattern different, so the list cannot shrink by dropping
  // duplicates.
  for (int i = 0; i < 1000000; ++i) million.push_back("*a*b*c*" + std::to_string(i));
  // Has to start before the check, so that anything written to stderr while the list is judged is
  // caught.
  testing::internal::CaptureStderr();
  const std::string message = check([&](Config& c) { c.exclude = million; });
  // Fetching the text also ends the capture, so failures reported after this reach the real stderr
  // again.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message, "exclude: glob set too large to compile");
}

TEST(ExcludeError, NamesThePatternAndTheFault) {
  // The pattern ends up in the message twice: once put in front by exclude_error, once quoted in
  // the glob's own text, which is passed on unchanged.
  CoreError error = exclude_error("[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'");
  EXPECT_EQ(error.kind, ErrorKind::Configuration);
  EXPECT_EQ(error.message, "exclude [z-a]: error parsing glob '[z-a]': invalid range; 'z' > 'a'");
}

}  // namespace
}  // namespace tess
