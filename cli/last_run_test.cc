/*
 * Fixes the layout of last-run.json and the behaviour of its writer and reader. The layout test
 * works on last_run_json alone with a given time; the others go through files in a temporary
 * directory.
 */
#include "cli/last_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Creates the state directory so that a test can put a file there directly, without
// write_last_run.
Config site_in(const test::TempDir& dir) {
  Config config;
  config.state_dir = dir / "state";
  std::filesystem::create_directories(config.state_dir);
  return config;
}

// Key order matters here, since the whole text is compared.
TEST(LastRun, FileLayoutByteForByte) {
  RunStats stats;
  stats.converted = 3;
  stats.fresh = 4;
  stats.adopted = 5;
  stats.rejected = 1;
  stats.unsupported = 2;
  stats.failed = 6;
  stats.pruned = 7;
  // Needs more than 32 bits, so a narrowing on the way to the JSON would show.
  stats.bytes_before = 123456789012;
  stats.bytes_after = 42;
  stats.incomplete = true;
  stats.errors = {"a.jpg: denied", "b.png: gone"};
  const WallTime finished = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 4h + 5min + 6s;
  // 1999999999 ns is just under 2 s and must come out as 1999, not rounded to 2000; the two error
  // texts come out as the count 2.
  EXPECT_EQ(pretty_json(last_run_json("tessaline-watch", "burst", stats, 1999999999ns, finished)),
            "{\n"
            "  \"finished\": \"2025-03-01T04:05:06Z\",\n"
            "  \"program\": \"tessaline-watch\",\n"
            "  \"trigger\": \"burst\",\n"
            "  \"converted\": 3,\n"
            "  \"fresh\": 4,\n"
            "  \"adopted\": 5,\n"
            "  \"rejected\": 1,\n"
            "  \"unsupported\": 2,\n"
            "  \"failed\": 6,\n"
            "  \"pruned\": 7,\n"
            "  \"bytes_before\": 123456789012,\n"
            "  \"bytes_after\": 42,\n"
            "  \"incomplete\": true,\n"
            "  \"disk_low\": false,\n"
            "  \"errors\": 2,\n"
            "  \"ms\": 1999\n"
            "}");
}

TEST(LastRun, WrittenWithAFinalLineFeedAndReadBack) {
  test::TempDir dir("last-run");
  Config config = site_in(dir);
  ASSERT_TRUE(write_last_run(config, "tessaline-watch", "start", RunStats{}, 0ns));
  const std::string text = test::read_file(config.state_dir / "last-run.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.ends_with("\n  \"ms\": 0\n}\n")) << text;
  std::optional<Json> read = read_last_run(config);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["trigger"], "start");
  EXPECT_EQ((*read)["errors"], 0);
  EXPECT_EQ((*read)["incomplete"], false);
  struct stat info {};
  ASSERT_EQ(::stat((config.state_dir / "last-run.json").c_str(), &info), 0);
  // The mask drops the file type bits; owner and group may read and write, others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST(LastRun, AFailedWriteNamesThePath) {
  test::TempDir dir("last-run");
  Config config;
  config.state_dir = dir / "not-a-directory";
  // A regular file in place of the state directory makes the write fail.
  test::write_file(config.state_dir, "x");
  Status written = write_last_run(config, "tessaline-watch", "schedule", RunStats{}, 5ms);
  ASSERT_FALSE(written);
  EXPECT_NE(fmt_core_error(written.error()).find(config.state_dir.string()), std::string::npos)
      << fmt_core_error(written.error());
}

TEST(LastRun, ReadsAnyOneJsonValueAndNothingElse) {
  test::TempDir dir("last-run");
  Config config = site_in(dir);
  EXPECT_FALSE(read_last_run(config));  // no file
  // Trailing white space is accepted; a second value or a cut-off one is not. The last case nests
  // 200000 arrays, beyond the 64 levels parse_json_text allows, while the one before it stays
  // within them.
  const struct {
    std::string text;
    bool present;
  } cases[] = {
      {"[]", true},
      {"{\"trigger\": \"start\"}\n\n  ", true},
      {"42", true},
      {"{} {}", false},
      {"{\"a\":", false},
      {"", false},
      {"{\"a\": [[[{\"b\": [1]}]]]}", true},
      // Nested deeper than any summary: reading, copying or printing it
      // would recurse once per level.
      {"{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    test::write_file(last_run_path(config), c.text);
    std::optional<Json> read = read_last_run(config);
    EXPECT_EQ(read.has_value(), c.present) << c.text;
  }
  // The loop checks presence alone; this checks that the value itself comes back.
  test::write_file(last_run_path(config), "[]");
  EXPECT_EQ(*read_last_run(config), Json::array());
}

}  // namespace
}  // namespace tess
