/*
 * Checks both ways of counting against an inventory and against files and records written by hand.
 * The fixture converts a JPEG, a PNG and a GIF under the smallest policy before each of its tests
 * and keeps the run's statistics. Its count() helper then takes the counts through a read-only
 * store or from the files alone, so one site can be counted both ways and the results compared.
 */
#include "worker/count.h"

#include <gtest/gtest.h>

#include "worker/inventory.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
namespace fs = std::filesystem;

class CountSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.config.policy = Policy::Smallest;
    site.make_jpeg("a.jpg");
    site.make_png("b/c.png");
    site.make_gif("d.gif");
    // Destroyed when SetUp ends, which closes its store before count() opens the records
    // read-only.
    Converter converter = site.open_converter();
    auto ran = perform_inventory(converter, "start");
    // Leaves SetUp on failure, so the result is read only when there is one.
    ASSERT_TRUE(ran);
    stats = *ran;
  }
  SiteCounts count(bool with_records) {
    std::optional<RecordStore> store;
    if (with_records) {
      auto opened = open_record_store_read_only(site.config);
      EXPECT_TRUE(opened && *opened);
      store = std::move(**opened);
    }
    auto counts = count_site(site.config, store);
    EXPECT_TRUE(counts.has_value());
    // Zeros stand in for a failed count, so the caller's comparisons run without reading an absent
    // value.
    return counts ? *counts : SiteCounts{};
  }
  Site site;
  RunStats stats;
};

TEST_F(CountSiteTest, FromRecordsAgreesWithTheInventory) {
  const SiteCounts counts = count(true);
  EXPECT_TRUE(counts.from_records);
  EXPECT_EQ(counts.converted, 3u);
  EXPECT_EQ(counts.adopted, stats.adopted);
  EXPECT_EQ(counts.rejected, stats.rejected);
  EXPECT_EQ(counts.unsupported, 1u);  // the GIF's AVIF
  EXPECT_EQ(counts.failed, 0u);
  EXPECT_EQ(counts.bytes_before, stats.bytes_before);
  EXPECT_EQ(counts.bytes_after, stats.bytes_after);
}

TEST_F(CountSiteTest, FromFilesAgreesWithTheTree) {
  const SiteCounts counts = count(false);
  EXPECT_FALSE(counts.from_records);
  EXPECT_EQ(counts.converted, 3u);
  uint64_t variants = 0;
  uint64_t markers_alone = 0;
  for (const char* key : {"a.jpg", "b/c.png", "d.gif"}) {
    for (const char* format : {"webp", "avif"}) {
      if (fs::exists(site.variant(key, format))) {
        ++variants;
      } else if (fs::exists(site.marker(key, format))) {
        // Looked at only where no variant exists, the same precedence that count_from_files gives.
        ++markers_alone;
      }
    }
  }
  EXPECT_EQ(counts.adopted, variants);
  EXPECT_EQ(counts.rejected, markers_alone);
  // A marker does not tell why a variant is absent, so the files yield only adopted and rejected.
  EXPECT_EQ(counts.unsupported + counts.failed, 0u);
  EXPECT_EQ(counts.bytes_before, stats.bytes_before);
  EXPECT_EQ(counts.bytes_after, stats.bytes_after);
}

TEST_F(CountSiteTest, DeletedOriginalsCountOnlyInRecordsUntilPruned) {
  // Only the original goes; its record and cache files stay. Counting by records never looks at
  // the original, while counting by files needs its size.
  fs::remove(site.original("a.jpg"));
  EXPECT_EQ(count(true).converted, 3u);
  EXPECT_EQ(count(false).converted, 2u);
}

TEST(CountFilesTest, AVariantAndAMarkerUnderSmallest) {
  Site site;
  site.config.policy = Policy::Smallest;
  { Converter converter = site.open_converter(); }
  // The webp is adopted and the avif rejected, so this original adds 1000 before and 300 after.
  testing::write_text(site.original("a.jpg"), std::string(1000, 'o'));
  testing::write_text(site.variant("a.jpg", "webp"), std::string(300, 'w'));
  testing::write_text(site.marker("a.jpg", "avif"), "");
  // A marker that is a dangling link still exists.
  testing::write_text(site.original("b.png"), std::string(200, 'o'));
  fs::create_symlink(site.base() / "nowhere", site.marker("b.png", "webp"));
  // Larger than its original of 200, so it counts as adopted but adds only 200 to the bytes after.
  testing::write_text(site.variant("b.png", "avif"), std::string(250, 'a'));
  // No original behind these.
  testing::write_text(site.variant("gone.jpg", "webp"), "w");
  auto counts = count_site(site.config, std::nullopt);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->converted, 2u);
  // Each of the two originals has one variant and one marker.
  EXPECT_EQ(counts->adopted, 2u);
  EXPECT_EQ(counts->rejected, 2u);
  EXPECT_EQ(counts->bytes_before, 1200u);
  EXPECT_EQ(counts->bytes_after, 300u + 200u);
  EXPECT_FALSE(counts->from_records);
}

TEST(CountRecordsTest, RecordsOfInvalidKeysAreSkipped) {
  Site site;
  Converter converter = site.open_converter();
  Record record;
  record.source.size = 100;
  record.webp = Outcome::adopted(40);
  ASSERT_TRUE(put_record(*converter.store, "a.jpg", record));
  // The empty path segment makes a key that the store accepts but parse_source_key refuses.
  ASSERT_TRUE(put_record(*converter.store, "a//b.jpg", record));
  auto counts = count_site(site.config, converter.store);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->converted, 1u);
  EXPECT_EQ(counts->adopted, 1u);
  EXPECT_EQ(counts->bytes_before, 100u);
  // No avif outcome is set, so the adopted webp alone decides the size served.
  EXPECT_EQ(counts->bytes_after, 40u);
  EXPECT_TRUE(counts->from_records);
}

TEST(CountEmptySiteTest, AllZero) {
  Site site;
  { Converter converter = site.open_converter(); }
  auto counts = count_site(site.config, std::nullopt);
  // A cache with nothing in it is a success with zero counts, not an error.
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->converted + counts->adopted + counts->rejected + counts->bytes_after, 0u);
  EXPECT_FALSE(counts->from_records);
}

}  // namespace
}  // namespace tess
