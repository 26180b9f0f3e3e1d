/*
 * Checks what opening a converter leaves on disk, what it logs and which errors it returns. The
 * tests set up their own Site and alter its config or files before the open under test. Where a
 * change of settings matters, the site is opened twice: the first converter is destroyed at the
 * end of its block, and the settings it wrote are what the second open is compared with.
 */
#include "worker/converter.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
namespace fs = std::filesystem;

TEST(OpenConverterTest, FirstStartWritesTheSettingsAndLogsNothingStale) {
  Site site;
  Converter converter = site.open_converter();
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
  Converter converter = site.open_converter();
  EXPECT_FALSE(converter.store);
  EXPECT_FALSE(converter.store_error);
  EXPECT_TRUE(site.events("store.error").empty());
}

TEST(OpenConverterTest, AStoreThatCannotOpenLeavesTheConverterWithoutRecords) {
  Site site;
  // A plain file sits where the store needs its directory, so only the records fail to open;
  // state_dir itself stays usable.
  testing::write_text(site.config.state_dir / "records", "not a directory");
  Converter converter = site.open_converter();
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
  // Only the prefix is compared, because the rest is the operating system's text and differs
  // between platforms.
  EXPECT_TRUE(converter.error().message.starts_with("root " + site.config.root.string() + ": "))
      << converter.error().message;
}

TEST(OpenConverterTest, AnotherCacheDirectoryIsLoggedAsAMismatch) {
  Site site;
  { Converter converter = site.open_converter(); }
  // The settings written by the first open belong to the earlier cache_dir, so this open is
  // refused instead of being treated as a stale conversion.
  site.config.cache_dir = site.base() / "other-cache";
  auto converter = open_converter(site.config, site.logger, true);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ErrorKind::StateMismatch);
  ASSERT_EQ(site.events("state.mismatch").size(), 1u);
  EXPECT_EQ(site.events("state.mismatch")[0]["error"], fmt_core_error(converter.error()));
}

TEST(OpenConverterTest, BatchWordingOfAStaleConversion) {
  Site site;
  { Converter converter = site.open_converter(false); }
  site.config.webp.quality = 10;
  Converter converter = site.open_converter(false);
  ASSERT_TRUE(converter.stale_conversion);
  const auto stale = site.events("config.stale");
  ASSERT_EQ(stale.size(), 1u);
  // Holds because false was passed: the batch branch logs describe_conversion_change_reset, which
  // conversion_reset_reason calls too. The watcher's reason is put together differently.
  EXPECT_EQ(stale[0]["reason"], *conversion_reset_reason(converter));
}

TEST(OpenConverterTest, AnExcludeThatCannotBeBuiltIsRefused) {
  Site site;
  // The first pattern is valid, so the message has to name the second one.
  site.config.exclude = {"private/**", "["};
  auto converter = open_converter(site.config, site.logger, true);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ErrorKind::Configuration);
  EXPECT_TRUE(converter.error().message.starts_with("exclude: error parsing glob '['"))
      << converter.error().message;
}

TEST(LogErrorByKindTest, NamesTheEventByKind) {
  Site site;
  log_error_by_kind(*site.logger, CoreError::record_database("full"));
  log_error_by_kind(*site.logger, CoreError::io_message("/x", "broken"));
  log_error_by_kind(*site.logger, CoreError::unknown_layout("/s", "9"));
  // Falls to the default case, so four calls leave three events, in call order.
  log_error_by_kind(*site.logger, CoreError::configuration("not logged"));
  std::vector<std::string> names;
  for (const auto& event : site.events()) names.push_back(event["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"store.error", "fs.error", "cache.layout"}));
}

}  // namespace
}  // namespace tess
