/*
 * Runs the reset, the scans and the sweep on real files below a test site, and checks the returned
 * values and, where files are deleted, what is left on disk. The rules are exercised mainly
 * through file names: which ones lead back to an original, which are duplicates, and which are
 * temporary files. The contents of the cache files do not matter.
 */
#include "worker/cache_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/state.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
using testing::texts;
namespace fs = std::filesystem;

// The settings name a layout the check does not know, which must not stop the reset. The count is
// 1 because the settings file is removed but not counted.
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

// Of eight files two keys remain. a/B.JPG has a variant and a marker but is listed once;
// a/b.jpg.none names no format, a/b.tiff.webp has an extension that is not accepted, a/b.webp has
// no original extension, and two paths are hidden.
TEST(CachedOriginalsTest, ListsEachOriginalOnceAndSkipsHiddenNames) {
  Site site;
  const fs::path cache = site.config.cache_dir;
  for (const char* name : {"a/B.JPG.webp", "a/B.JPG.webp.none", "a/b.jpg.none", "a/b.tiff.webp",
                           "a/b.webp", ".x.jpg.webp", "c.png.AVIF", ".hidden/d.gif.webp"}) {
    testing::write_text(cache / name, "");
  }
  EXPECT_EQ(texts(list_cached_originals(site.config)),
            (std::vector<std::string>{"a/B.JPG", "c.png"}));

  // The removal walk also reaches the hidden names, so five files are reported, one of them a
  // marker. This remover only records them and deletes nothing.
  std::vector<std::string> removed;
  auto walked = remove_cache_files(cache, cache, {"jpg", "jpeg", "png", "gif"},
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

TEST(CachedOriginalsTest, AScanOnSeveralThreadsFindsEachOriginalOnce) {
  Site site;
  const fs::path cache = site.config.cache_dir;
  // Each of the 30 directories holds a variant and a marker of one original, so 60 files must give
  // 30 keys.
  for (int i = 0; i < 30; ++i) {
    testing::write_text(cache / std::to_string(i) / "e.png.webp", "");
    testing::write_text(cache / std::to_string(i) / "e.png.avif.none", "");
  }
  testing::write_text(cache / "a" / ".b.jpg.webp.12.3456.tmp", "");
  for (const size_t threads : {1u, 4u}) {
    CacheScan scan = scan_cache(site.config, cache, cache, "", {}, threads);
    // adjacent_find sees only neighbours, so equal keys must be sorted side by side; with four
    // threads the order is not fixed either.
    std::ranges::sort(scan.originals);
    EXPECT_EQ(scan.originals.size(), 30u) << threads;
    EXPECT_EQ(std::ranges::adjacent_find(scan.originals), scan.originals.end()) << threads;
    EXPECT_EQ(scan.temp_files.size(), 1u) << threads;
  }
}

// The sweep's choice among what scan_cache finds: the cache's own temporary
// files changed before the cutoff, and nothing else.
TEST(StaleTempFilesTest, RemovesOwnTemporaryFilesOfTheCacheChangedBeforeTheCutoff) {
  Site site;
  const fs::path cache = site.config.cache_dir;
  const fs::path left = cache / "sub" / ".b.png.webp.4242.7123456789.tmp";
  // These stay although they are older than the cutoff: they lie outside the cache or in a hidden
  // directory, or their names lack the form of the one in left.
  const std::vector<fs::path> kept = {
      cache / ".keep", cache / "x.tmp", cache / ".hidden" / ".old.tmp", site.original(".old.tmp"),
      site.base() / "outside.tmp", cache / ".htaccess.tmp", cache / "sub" / ".notes.tmp"};
  testing::write_text(left, "t");
  for (const fs::path& path : kept) testing::write_text(path, "t");
  fs::create_symlink(site.base() / "outside.tmp", cache / ".link.tmp");
  // File times come from a clock coarser than system_clock: a margin on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto cutoff = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const fs::path young = cache / "sub" / ".c.png.webp.4242.8123456789.tmp";
  testing::write_text(young, "t");
  // Setting the modification time renews the status change time, which is what the cutoff is
  // compared with, so the old date must not make the file stale.
  testing::set_mtime(young, 1000000000);  // dated like its original: still young
  const Converter converter = site.open_converter();
  const CacheScan scan = scan_cache(site.config, cache, cache, "");
  // The scan finds both left and young; the cutoff alone tells them apart, hence 1.
  EXPECT_EQ(remove_stale_temp_files(converter, scan.temp_files, cutoff), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(young));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(cache / ".link.tmp"));
}

}  // namespace
}  // namespace tess
