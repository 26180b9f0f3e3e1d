/*
 * Exercises the lookup and the clean-up on real directory trees in a temporary directory. Each
 * test puts a directory beside the cache and a link to it inside, so that following the link would
 * show in the result or in the outside tree.
 */
#include "watch/cache_tree.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

SourceKey key(const char* text) { return *parse_source_key(text); }

TEST(CacheCounterpartDir, OnlyThroughRealDirectories) {
  test::TempDir dir("cache-tree");
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "a" / "b");
  fs::create_directories(dir / "outside" / "b");
  // The target really holds a "b", so "link/b" would be found if the lookup followed links.
  fs::create_directory_symlink(dir / "outside", cache / "link");
  test::write_file(cache / "file", "");
  EXPECT_EQ(cache_counterpart_dir(cache, key("a/b")), cache / "a" / "b");
  EXPECT_EQ(cache_counterpart_dir(cache, key("a")), cache / "a");
  EXPECT_FALSE(cache_counterpart_dir(cache, key("link")));
  EXPECT_FALSE(cache_counterpart_dir(cache, key("link/b")));
  EXPECT_FALSE(cache_counterpart_dir(cache, key("file")));
  EXPECT_FALSE(cache_counterpart_dir(cache, key("missing")));
  // The cache directory itself is configured and may be a link.
  fs::create_directory_symlink(cache, dir / "cache-link");
  EXPECT_EQ(cache_counterpart_dir(dir / "cache-link", key("a")), dir / "cache-link" / "a");
}

TEST(RemoveEmptyDirs, EmptiedDirectoriesGoDeepestFirstAndNothingBehindALink) {
  test::TempDir dir("cache-tree");
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "gone" / "x" / "y");
  fs::create_directories(cache / "gone" / "z");
  // This file must keep "kept" and therefore also its parent "gone", while the siblings "x" and
  // "z" go.
  test::write_file(cache / "gone" / "kept" / "file.webp", "v");
  fs::create_directories(dir / "outside" / "empty");
  // Behind the link lies an empty directory, which a walk through it would remove.
  fs::create_directory_symlink(dir / "outside", cache / "gone" / "link");
  remove_empty_dirs(cache, cache / "gone");
  EXPECT_FALSE(fs::exists(cache / "gone" / "x"));
  EXPECT_FALSE(fs::exists(cache / "gone" / "z"));
  EXPECT_TRUE(fs::exists(cache / "gone" / "kept" / "file.webp"));
  EXPECT_TRUE(fs::is_directory(dir / "outside" / "empty"));
  EXPECT_TRUE(fs::is_symlink(cache / "gone" / "link"));

  fs::create_directories(cache / "all" / "a" / "b");
  // With no file in the tree, "b", "a" and "all" are each empty once their turn comes.
  remove_empty_dirs(cache, cache / "all");
  EXPECT_FALSE(fs::exists(cache / "all"));
  EXPECT_TRUE(fs::is_directory(cache));
}

}  // namespace
}  // namespace tess
