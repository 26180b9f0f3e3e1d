#include "worker/cache_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/state.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
using testing::texts;
namespace fs = std::filesystem;

TEST(ResetCacheTest, GoesOnPastAnUnknownLayout) {
  Site site;
  Converter converter = site.open_converter();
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
  Converter converter = site.open_converter();
  ASSERT_TRUE(converter.store);
  auto removed = reset_cache(std::move(converter));
  ASSERT_TRUE(removed) << fmt_core_error(removed.error());
  Converter reopened = site.open_converter();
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

}  // namespace
}  // namespace tess
