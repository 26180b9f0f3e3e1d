/*
 * Runs print_status against a test site and checks its exit code, text lines and JSON object. The
 * tests go through status_of, which captures both output streams, splits the text into lines and
 * parses the JSON. The fixture writes originals, variants and markers with chosen modification
 * times, because those times decide whether an image counts as converted. The cases range from an
 * empty cache, through trouble with records and state settings, to a site converted by a real
 * inventory.
 */
#include "cli/status.h"

#include <gtest/gtest.h>

#include "cli/last_run.h"
#include "core/record_store.h"
#include "core/state.h"
#include "worker/inventory.h"
#include "worker/test_site.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::Site;
using testing::set_mtime;
using testing::write_text;

// json stays null unless the run was in JSON mode and returned 0; the output of a failed run is
// found in out and err.
struct Printed {
  int code = -1;
  std::string out, err;
  std::vector<std::string> lines;
  Json json;
};

// The defaults give text output in the watcher's wording. The config is copied into a new
// LoadedConfig for each call, so a test can change site_.config between two calls.
Printed status_of(const Config& config, OutputMode mode = {},
                  const std::optional<StatusSection>& section = std::nullopt, bool watcher = true) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LoadedConfig loaded;
  loaded.config = config;
  Printed printed;
  printed.code = print_status(mode, watcher, loaded, section);
  std::fflush(stdout);
  printed.out = ::testing::internal::GetCapturedStdout();
  printed.err = ::testing::internal::GetCapturedStderr();
  std::string line;
  // Only text ended by a newline becomes a line. An unfinished tail would be missing from lines
  // and show up in out alone.
  for (char c : printed.out) {
    if (c != '\n') {
      line += c;
    } else {
      printed.lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      line.clear();
    }
  }
  if (mode.json && printed.code == 0) printed.json = Json::parse(printed.out);
  return printed;
}

// The lines without the free-space line, whose figure is the machine's.
std::vector<std::string> stable_lines(const Printed& printed) {
  std::vector<std::string> lines;
  for (const std::string& line : printed.lines) {
    if (!line.starts_with("free space ")) lines.push_back(line);
  }
  return lines;
}

class Status : public ::testing::Test {
 protected:
  // The time is set after the write, since writing would replace it with the current time.
  void original(const std::string& key, const std::string& bytes, int64_t mtime = 1700000000, long nsec = 0) {
    write_text(site_.original(key), bytes);
    set_mtime(site_.original(key), mtime, nsec);
  }
  // Takes the seconds without a default, because the tests depend on how they compare with the
  // original's.
  void cache_file(const fs::path& path, const std::string& bytes, int64_t mtime, long nsec = 0) {
    write_text(path, bytes);
    set_mtime(path, mtime, nsec);
  }

  Site site_;
};

// notes.txt is not counted as an image, so two originals remain, both unconverted because the
// cache is empty.
TEST_F(Status, FreshSite) {
  original("a.jpg", "aaaa");
  original("sub/b.png", "bb");
  original("notes.txt", "not an image");
  Printed text = status_of(site_.config);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(stable_lines(text), (std::vector<std::string>{
                                    "2 originals",
                                    "  adopted 0   not adopted 0 (rejected, unsupported or failed; no records yet)",
                                    "  0 bytes \u2192 0 bytes (0.0 %)",
                                    "  unconverted 2 (converted as they change, or by the next inventory)",
                                }));
  // Four stable lines plus the free space: no line for a last run, a suspension or a reset.
  EXPECT_EQ(text.lines.size(), 5u);
  EXPECT_TRUE(text.lines[4].starts_with("free space ") && text.lines[4].ends_with(" (min_free 0)")) << text.out;
  EXPECT_EQ(text.err, "");

  // The first mode flag selects JSON. The second, used at the end of this test, silences the text
  // lines.
  Printed json = status_of(site_.config, {true, false}, StatusSection{"watcher", Json{{"running", false}}});
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison checks the order of the members as well as
  // their names, with the extra section last.
  for (const auto& [key, value] : json.json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "cache_dir", "state_dir", "policy", "originals", "converted",
                                            "unconverted", "adopted", "rejected", "unsupported", "failed",
                                            "bytes_before", "bytes_after", "from_records", "records_error",
                                            "free_bytes", "min_free_bytes", "suspended", "reset_needed",
                                            "reset_reason", "last_run", "watcher"}));
  EXPECT_EQ(json.json["root"], site_.config.root.string());
  EXPECT_EQ(json.json["policy"], "webp");
  EXPECT_EQ(json.json["originals"], 2);
  EXPECT_EQ(json.json["unconverted"], 2);
  EXPECT_EQ(json.json["from_records"], false);
  EXPECT_TRUE(json.json["records_error"].is_null());
  EXPECT_TRUE(json.json["free_bytes"].is_number_unsigned());
  EXPECT_EQ(json.json["min_free_bytes"], 0);
  EXPECT_TRUE(json.json["last_run"].is_null());
  EXPECT_EQ(json.json["watcher"], (Json{{"running", false}}));

  EXPECT_EQ(status_of(site_.config, {false, true}).out, "");
}

// FreshSite covers the wording for a store that does not exist yet; here come disabled records and
// a store that fails to open.
TEST_F(Status, RecordsOffIsSaidOnlyWhenOff) {
  original("a.jpg", "aaaa");
  site_.config.records = Records::Off;
  EXPECT_EQ(status_of(site_.config).lines[1],
            "  adopted 0   not adopted 0 (rejected, unsupported or failed; records are off)");

  // A store that exists but cannot be opened: counts from the files, and why.
  site_.config.records = Records::Auto;
  // A variant with the original's modification time is adopted even without records. It shrinks 4
  // bytes to 1, and (1 - 4) / 4 gives the -75.0 % expected below.
  cache_file(site_.variant("a.jpg", "webp"), "w", 1700000000);
  // The unreadable file makes the open fail, where a missing store would only give "no records
  // yet".
  write_text(records_dir(site_.config.state_dir) / "data.mdb", "not an environment");
  Printed text = status_of(site_.config);
  // Only the beginning is compared, because the rest of the message comes from the record
  // database.
  EXPECT_TRUE(text.lines[1].starts_with("  adopted 1   not adopted 0 (rejected, unsupported or failed; records cannot "
                                        "be opened: record database: "))
      << text.lines[1];
  EXPECT_EQ(text.lines[2], "  4 bytes \u2192 1 bytes (-75.0 %)");
  Printed json = status_of(site_.config, {true, false});
  EXPECT_EQ(json.json["from_records"], false);
  EXPECT_TRUE(json.json["records_error"].get<std::string>().starts_with("records cannot be opened: record database: "));
}

// This policy needs both AVIF and WebP to be settled for an image, each by a current variant or a
// current marker.
TEST_F(Status, CurrentVariantsAndMarkers) {
  site_.config.policy = Policy::Smallest;
  // AVIF marker current, WebP variant older than the original: unconverted.
  original("old.jpg", "1111", 1700000000, 500);
  cache_file(site_.marker("old.jpg", "avif"), "", 1700000000, 500);
  // One second behind the original. A single outdated format is enough to leave the image
  // unconverted, although the AVIF marker matches.
  cache_file(site_.variant("old.jpg", "webp"), "w", 1699999999, 500);
  // A variant without nanoseconds is current for any nanoseconds of the same second.
  original("coarse.jpg", "2222", 1700000000, 123);
  cache_file(site_.variant("coarse.jpg", "avif"), "a", 1700000000, 0);
  cache_file(site_.variant("coarse.jpg", "webp"), "ww", 1700000000, 0);
  // Different nanoseconds on both sides: not current.
  original("fine.jpg", "3333", 1700000000, 123);
  // 124 against 123: neither side is zero, so the rule for coarse times does not apply and one
  // nanosecond breaks the match.
  cache_file(site_.marker("fine.jpg", "avif"), "", 1700000000, 124);
  cache_file(site_.marker("fine.jpg", "webp"), "", 1700000000, 124);
  Printed json = status_of(site_.config, {true, false});
  EXPECT_EQ(json.json["originals"], 3);
  // old.jpg and fine.jpg; coarse.jpg is the one image with both formats current.
  EXPECT_EQ(json.json["unconverted"], 2);
  EXPECT_EQ(json.json["converted"], 3);
  // Outdated files are counted too. Adopted are the WebP variant of old.jpg and both variants of
  // coarse.jpg; rejected are the AVIF marker of old.jpg and both markers of fine.jpg.
  EXPECT_EQ(json.json["adopted"], 3);
  EXPECT_EQ(json.json["rejected"], 3);
}

TEST_F(Status, LastRunLine) {
  // Two well-formed summaries, then one with wrong member types and one that is no object. The
  // last two still print a line, with fallbacks for what cannot be read.
  const struct {
    const char* file;
    const char* line;
  } cases[] = {
      {R"({"finished":"2025-03-01T04:05:06Z","trigger":"start","converted":1234})",
       "last inventory 2025-03-01 04:05:06 UTC (start, 1234 converted)"},
      {R"({"finished":"2025-03-01T04:05:06Z","trigger":"schedule","converted":3,"incomplete":true})",
       "last inventory 2025-03-01 04:05:06 UTC (schedule, 3 converted, stopped at --max-time)"},
      {R"({"finished":7,"converted":-1,"incomplete":"yes"})", "last inventory ? (?, 0 converted)"},
      {"[]", "last inventory ? (?, 0 converted)"},
  };
  for (const auto& c : cases) {
    write_text(last_run_path(site_.config), c.file);
    Printed text = status_of(site_.config);
    // Nothing is suspended and no reset is needed, so the last-run line ends the output.
    EXPECT_EQ(text.lines.back(), c.line);
  }
  // The file still holds [] from the final case. The JSON passes the parsed value through as it
  // is, while the text falls back to question marks.
  EXPECT_EQ(status_of(site_.config, {true, false}).json["last_run"], Json::array());

  // A file nested deeper than the stack allows is no summary.
  write_text(last_run_path(site_.config), std::string(200000, '[') + std::string(200000, ']'));
  Printed deep = status_of(site_.config);
  EXPECT_EQ(deep.code, 0);
  // Unlike [], which parses, this file yields no value at all, so the whole line is left out.
  EXPECT_FALSE(deep.lines.back().starts_with("last inventory")) << deep.lines.back();
  EXPECT_TRUE(status_of(site_.config, {true, false}).json["last_run"].is_null());
}

TEST_F(Status, SuspendedAndResetAreReportedNotFailed) {
  // No real disk has this much free space, so the suspension does not depend on the machine.
  site_.config.min_free = UINT64_MAX;
  ASSERT_TRUE(write_state_settings(site_.config));
  // The cache directory stays the site's own, so the check yields a reset reason and the command
  // still returns 0. StateMismatchEndsTheCommand names another directory and gets an error
  // instead.
  write_text(settings_path(site_.config.state_dir), state_settings_text("0000000000000000", site_.config.cache_dir));
  Printed text = status_of(site_.config);
  EXPECT_EQ(text.code, 0);
  // Counted from the end: free space, suspension and reset come last in this order, as there is no
  // last-run file yet.
  const size_t n = text.lines.size();
  ASSERT_GE(n, 3u);
  EXPECT_TRUE(text.lines[n - 3].ends_with(" (min_free " + size_text(UINT64_MAX) + ")")) << text.lines[n - 3];
  EXPECT_EQ(text.lines[n - 2], "conversions are suspended: free space is below min_free (disk.low); originals are served");
  EXPECT_EQ(text.lines[n - 1], "the cache was built with other conversion settings: restart tessaline-watch to rebuild it");
  // The batch tool's wording of the same.
  original("a.jpg", "aaaa");
  write_text(last_run_path(site_.config), R"({"finished":"2025-03-01T04:05:06Z","trigger":"cron","converted":0})");
  Printed batch = status_of(site_.config, {}, std::nullopt, false);
  EXPECT_EQ(batch.lines[3], "  unconverted 1 (the next run converts them)");
  // With a last run present, its line goes between the suspension and the reset, which makes it
  // second to last.
  EXPECT_EQ(batch.lines[batch.lines.size() - 2], "last run 2025-03-01 04:05:06 UTC (cron, 0 converted)");
  EXPECT_TRUE(batch.lines.back().starts_with("reset needed: the cache was built with other conversion settings"))
      << batch.lines.back();
  EXPECT_TRUE(batch.lines.back().ends_with("; run `tessaline-batch reset`")) << batch.lines.back();
  Printed json = status_of(site_.config, {true, false});
  EXPECT_EQ(json.json["suspended"], true);
  EXPECT_EQ(json.json["reset_needed"], true);
  // The JSON gives the reason itself even for the watcher, whose text line replaces it with a
  // fixed sentence.
  EXPECT_TRUE(json.json["reset_reason"].get<std::string>().starts_with("the cache was built with other conversion settings"));
}

// A recorded cache directory other than the site's fails the settings check, so no figure is
// gathered or printed.
TEST_F(Status, StateMismatchEndsTheCommand) {
  ASSERT_TRUE(write_state_settings(site_.config));
  write_text(settings_path(site_.config.state_dir), state_settings_text("0000000000000000", site_.base() / "other"));
  Printed text = status_of(site_.config);
  EXPECT_EQ(text.code, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text.err.starts_with("error: the state directory ")) << text.err;
  Printed json = status_of(site_.config, {true, false});
  EXPECT_EQ(json.code, 2);
  // In JSON mode the error is an object on stdout. It is parsed here because status_of parses only
  // the output of runs that returned 0.
  EXPECT_EQ(Json::parse(json.out)["exit_code"], 2);
}

TEST_F(Status, AfterAnInventory) {
  site_.make_jpeg("photo.jpg", 1);
  site_.make_jpeg("sub/second.jpg", 2);
  site_.make_png("flat.png");
  {
    // The scope destroys the converter before status runs, so the command reads what the inventory
    // left on disk and shares no live object with it.
    Converter converter = site_.open_converter();
    Result<RunStats> stats = perform_inventory(converter, "start");
    ASSERT_TRUE(stats) << fmt_core_error(stats.error());
    ASSERT_TRUE(write_last_run(site_.config, "tessaline-watch", "start", *stats, std::chrono::milliseconds(5)));
  }
  Printed json = status_of(site_.config, {true, false});
  EXPECT_EQ(json.json["originals"], 3);
  EXPECT_EQ(json.json["unconverted"], 0);
  EXPECT_EQ(json.json["converted"], 3);
  EXPECT_EQ(json.json["from_records"], true);
  // Which outcome an image gets depends on how well it compresses, so only the sum is fixed: three
  // images with one format each under the webp policy.
  EXPECT_EQ(json.json["adopted"].get<uint64_t>() + json.json["rejected"].get<uint64_t>() +
                json.json["failed"].get<uint64_t>() + json.json["unsupported"].get<uint64_t>(),
            3u);
  EXPECT_EQ(json.json["last_run"]["trigger"], "start");
  EXPECT_EQ(json.json["last_run"]["converted"], 3);

  Printed text = status_of(site_.config);
  EXPECT_EQ(text.lines[0], "3 originals");
  EXPECT_TRUE(text.lines[1].starts_with("  adopted ")) << text.lines[1];
  // A separate rejected figure is printed only when the counts come from the records, so this
  // confirms the source in the text form too.
  EXPECT_NE(text.lines[1].find("   rejected "), std::string::npos) << text.lines[1];
  // The minus sign after the bracket requires an actual saving, without fixing its size.
  EXPECT_TRUE(text.lines[2].ends_with(" %)") && text.lines[2].find(" (-") != std::string::npos) << text.lines[2];
  EXPECT_TRUE(text.lines.back().starts_with("last inventory ")) << text.out;
  EXPECT_TRUE(text.lines.back().ends_with(" (start, 3 converted)")) << text.out;
}

}  // namespace
}  // namespace tess
