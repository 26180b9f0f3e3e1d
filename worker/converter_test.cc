#include "worker/converter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/state.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
using testing::texts;
namespace fs = std::filesystem;

TEST(SiteLockPathTest, IsWorkerLockInTheStateDirectory) {
  Config config;
  config.state_dir = "/var/lib/tessaline/site/state";
  EXPECT_EQ(site_lock_path(config), fs::path("/var/lib/tessaline/site/state/worker.lock"));
}

TEST(OpenConverterTest, FirstStartWritesTheSettingsAndLogsNothingStale) {
  Site site;
  Converter converter = site.open();
  EXPECT_TRUE(fs::exists(settings_path(site.config.state_dir)));
  EXPECT_TRUE(fs::is_directory(site.config.cache_dir));
  EXPECT_TRUE(converter.store);
  EXPECT_FALSE(converter.stale_conversion);
  EXPECT_FALSE(conversion_reset_reason(converter));
  EXPECT_EQ(converter.canonical_root->get(), fs::canonical(site.config.root));
  EXPECT_TRUE(site.events().empty());
}

TEST(OpenConverterTest, RecordsOffOpensNoStoreAndLogsNoError) {
  Site site;
  site.config.records = Records::Off;
  Converter converter = site.open();
  EXPECT_FALSE(converter.store);
  EXPECT_FALSE(converter.store_error);
  EXPECT_TRUE(site.events("store.error").empty());
}

TEST(OpenConverterTest, AStoreThatCannotOpenLeavesTheConverterWithoutRecords) {
  Site site;
  testing::write_text(site.config.state_dir / "records", "not a directory");
  Converter converter = site.open();
  EXPECT_FALSE(converter.store);
  ASSERT_TRUE(converter.store_error);
  ASSERT_EQ(site.events("store.error").size(), 1u);
  EXPECT_EQ(site.events("store.error")[0]["error"], *converter.store_error);
}

TEST(OpenConverterTest, AMissingRootIsAConfigurationError) {
  Site site;
  site.config.root = site.base() / "nowhere";
  auto converter = open_converter(site.config, site.logger, true);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ErrorKind::Configuration);
  EXPECT_TRUE(converter.error().message.starts_with("root " + site.config.root.string() + ": "))
      << converter.error().message;
}

TEST(OpenConverterTest, AnotherCacheDirectoryIsLoggedAsAMismatch) {
  Site site;
  { Converter converter = site.open(); }
  site.config.cache_dir = site.base() / "other-cache";
  auto converter = open_converter(site.config, site.logger, true);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ErrorKind::StateMismatch);
  ASSERT_EQ(site.events("state.mismatch").size(), 1u);
  EXPECT_EQ(site.events("state.mismatch")[0]["error"], fmt_core_error(converter.error()));
}

TEST(OpenConverterTest, BatchWordingOfAStaleConversion) {
  Site site;
  { Converter converter = site.open(false); }
  site.config.webp.quality = 10;
  Converter converter = site.open(false);
  ASSERT_TRUE(converter.stale_conversion);
  const auto stale = site.events("config.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["reason"], *conversion_reset_reason(converter));
}

TEST(OpenConverterTest, AnExcludeThatCannotBeBuiltIsRefused) {
  Site site;
  site.config.exclude = {"private/**", "["};
  auto converter = open_converter(site.config, site.logger, true);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ErrorKind::Configuration);
  EXPECT_TRUE(converter.error().message.starts_with("exclude: error parsing glob '['"))
      << converter.error().message;
}

TEST(ResetCacheTest, GoesOnPastAnUnknownLayout) {
  Site site;
  Converter converter = site.open();
  testing::write_text(site.variant("a.jpg", "webp"), "v");
  testing::write_text(settings_path(site.config.state_dir), "layout = 9\n");
  auto removed = reset_cache(std::move(converter));
  ASSERT_TRUE(removed) << fmt_core_error(removed.error());
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(settings_path(site.config.state_dir)));
}

// The rebuild's sequence: the reset closes the store of the converter it is
// given, so the converter opened after it has a record store of its own.
TEST(ResetCacheTest, AConverterOpenedAfterTheResetHasARecordStore) {
  Site site;
  Converter converter = site.open();
  ASSERT_TRUE(converter.store);
  auto removed = reset_cache(std::move(converter));
  ASSERT_TRUE(removed) << fmt_core_error(removed.error());
  Converter reopened = site.open();
  EXPECT_TRUE(reopened.store);
  EXPECT_FALSE(reopened.store_error) << *reopened.store_error;
  EXPECT_TRUE(site.events("store.error").empty());
}

TEST(CachedOriginalsTest, ListsEachOriginalOnceAndSkipsHiddenNames) {
  Site site;
  const fs::path cache = site.config.cache_dir;
  for (const char* name : {"a/B.JPG.webp", "a/B.JPG.webp.none", "a/b.jpg.none", "a/b.tiff.webp",
                           "a/b.webp", ".x.jpg.webp", "c.png.AVIF", ".hidden/d.gif.webp"}) {
    testing::write_text(cache / name, "");
  }
  EXPECT_EQ(texts(list_cached_originals(site.config)),
            (std::vector<std::string>{"a/B.JPG", "c.png"}));

  std::vector<std::string> removed;
  auto walked = remove_cache_files(cache, {"jpg", "jpeg", "png", "gif"},
                                   [&](const fs::path& file, bool marker) -> Status {
                                     removed.push_back(file.lexically_relative(cache).string() +
                                                       (marker ? " marker" : ""));
                                     return {};
                                   });
  ASSERT_TRUE(walked);
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{".hidden/d.gif.webp", ".x.jpg.webp",
                                               "a/B.JPG.webp", "a/B.JPG.webp.none marker",
                                               "c.png.AVIF"}));
}

TEST(SiteLockTest, TakesOverAStaleLockAndRefusesALiveOne) {
  Site site;
  const fs::path lock_path = site_lock_path(site.config);
  testing::write_text(lock_path, "pid=1\nhost=elsewhere\ntoken=old\n");
  testing::set_mtime(lock_path, 1'000'000'000);
  {
    auto lock = acquire_site_lock(site.config, *site.logger);
    ASSERT_TRUE(lock) << fmt_core_error(lock.error());
    const auto stale = site.events("lock.stale");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0]["lock"], lock_path.string());
    EXPECT_EQ(stale[0]["holder"], "pid 1 on elsewhere");
    EXPECT_EQ(stale[0]["level"], "warn");

    auto second = acquire_site_lock(site.config, *site.logger);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Locked);
    EXPECT_EQ(fmt_core_error(second.error()),
              "another tessaline-batch run or tessaline-watch is working on this site (pid " +
                  std::to_string(::getpid()) + " on " + lock->holder().host + "; " +
                  lock_path.string() + ")");
  }
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(SiteLockTest, TheTakeOverMessageNamesTheLockAndTheReason) {
  Site site;
  const fs::path lock_path = site_lock_path(site.config);
  testing::write_text(lock_path, "pid=1\nhost=elsewhere\ntoken=old\n");
  testing::set_mtime(lock_path, 1'000'000'000);
  auto lines = std::make_shared<MemoryLines>();
  Logger text_logger("watch", LogFormat::Text, LogLevel::Info, MemorySink{lines}, system_clock());
  auto lock = acquire_site_lock(site.config, text_logger);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->taken_over());
  ASSERT_EQ(lines->lines().size(), 1u);
  EXPECT_TRUE(lines->lines()[0].ends_with(" WARN  lock.stale    took over " + lock_path.string() +
                                          " (" + lock->taken_over()->second + ")"))
      << lines->lines()[0];
}

TEST(LogErrorByKindTest, NamesTheEventByKind) {
  Site site;
  log_error_by_kind(*site.logger, CoreError::record_database("full"));
  log_error_by_kind(*site.logger, CoreError::io_message("/x", "broken"));
  log_error_by_kind(*site.logger, CoreError::unknown_layout("/s", "9"));
  log_error_by_kind(*site.logger, CoreError::configuration("not logged"));
  std::vector<std::string> names;
  for (const auto& event : site.events()) names.push_back(event["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"store.error", "fs.error", "cache.layout"}));
}

}  // namespace
}  // namespace tess
