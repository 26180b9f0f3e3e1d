/*
 * Builds small trees in a temporary directory and checks what walk_tree hands to its two visitors:
 * which entries, in which order, from which worker, and how a visitor's answer steers or stops the
 * walk. Most tests go through the fixture's walk(), which turns entries into "d ..." and "f ..."
 * strings and leaves walk_tree's result in listed_. Directory order is up to the file system, so
 * sets of entries are compared sorted, while order rules are checked by position. Tests of the
 * worker number or of stopping early call walk_tree directly, with visitors of their own.
 */
#include "core/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/error.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  // Tests pass nested paths without creating the directories first and rely on write_file to make
  // the parents.
  void file(const std::string& relative) const { test::write_file(root_ / relative, "x"); }

  // Every entry handed over, as "d relative" or "f relative", in walk order;
  // directories named in `skip` are not walked into.
  std::vector<std::string> walk(const fs::path& dir, std::string_view prefix,
                                const std::vector<std::string>& skip = {}, size_t threads = 1) {
    std::vector<std::string> seen;
    std::mutex mutex;  // the visitors of a walk on several threads
    listed_ = walk_tree(
        dir, prefix,
        [&](const WalkEntry& entry) {
          std::lock_guard lock(mutex);
          // path() has to stay the plain join of the directory handed to the visitor and the bare
          // name.
          EXPECT_EQ(entry.path(), entry.dir / entry.name);
          seen.push_back("d " + std::string(entry.relative));
          // The comparison uses the relative path including the prefix, so under the prefix "top"
          // a skipped directory is given as "top/skip". It is recorded before the answer, so it
          // still appears in the result.
          return std::ranges::find(skip, entry.relative) == skip.end();
        },
        [&](const WalkEntry& entry) {
          std::lock_guard lock(mutex);
          // symlink_status looks at the link itself; a plain exists() would follow dangling.jpg to
          // its missing target and fail.
          EXPECT_TRUE(fs::exists(fs::symlink_status(entry.path())));
          seen.push_back("f " + std::string(entry.relative));
          return true;
        },
        threads);
    return seen;
  }
  static std::vector<std::string> sorted(std::vector<std::string> entries) {
    std::ranges::sort(entries);
    return entries;
  }

  test::TempDir root_{"walk"};
  // Result of the latest walk(); it tells an empty directory from one that could not be listed, as
  // both give an empty vector.
  bool listed_ = false;
};

TEST_F(WalkTest, HandsOverEveryEntryAndFollowsNoLink) {
  file("a.jpg");
  file("sub/deeper/b.png");
  file(".hidden/c.jpg");
  // The bytes 0xff and 0xfe cannot occur in UTF-8. Neither a\xff.jpg nor bad\xfe, nor the d.jpg
  // below it, is in the expected list.
  file("a\xff.jpg");
  file("bad\xfe/d.jpg");
  file("target/t.gif");
  fs::create_symlink(root_ / "target" / "t.gif", root_ / "link.gif");
  // A link to a directory is expected as "f dirlink" with nothing below it, so target/t.gif turns
  // up once.
  fs::create_directory_symlink(root_ / "target", root_ / "dirlink");
  fs::create_symlink(root_ / "nowhere.jpg", root_ / "dangling.jpg");
  EXPECT_EQ(sorted(walk(root_.path(), "")),
            (std::vector<std::string>{"d .hidden", "d sub", "d sub/deeper", "d target",
                                      "f .hidden/c.jpg", "f a.jpg", "f dangling.jpg", "f dirlink",
                                      "f link.gif", "f sub/deeper/b.png", "f target/t.gif"}));
  EXPECT_TRUE(listed_);
}

TEST_F(WalkTest, ADirectoryComesWithItsSiblingsAndBeforeWhatIsBelowIt) {
  for (const char* name : {"x/1", "x/y/2", "x/y/z/3", "x/4", "w/5", "v"}) file(name);
  const auto seen = walk(root_.path(), "");
  // An absent entry gives seen.size(), here 10 for a full walk, so a missing top entry fails the
  // check against 3.
  auto at = [&](const std::string& entry) {
    return std::ranges::find(seen, entry) - seen.begin();
  };
  // The entries of the top directory come first, then each subtree.
  for (const char* top : {"d x", "d w", "f v"}) EXPECT_LT(at(top), 3) << top;
  EXPECT_LT(at("d x/y"), at("f x/y/2"));
  EXPECT_LT(at("d x/y/z"), at("f x/y/z/3"));
  // x also holds the directory y; a distance of 1 means that neither y nor anything below it comes
  // between the two files.
  EXPECT_EQ(std::abs(at("f x/1") - at("f x/4")), 1);
}

TEST_F(WalkTest, TheDirectoryVisitorDecidesWhatIsEntered) {
  file("keep/a.jpg");
  file("skip/b.jpg");
  EXPECT_EQ(sorted(walk(root_.path(), "", {"skip"})),
            (std::vector<std::string>{"d keep", "d skip", "f keep/a.jpg"}));
}

// On several threads the walk hands over what the walk on one does, each
// directory's entries by one thread, a directory before what lies below it.
TEST_F(WalkTest, OnSeveralThreadsEachDirectoryIsListedByOneThread) {
  for (int top = 0; top < 20; ++top) {
    for (int below = 0; below < 5; ++below) {
      file("d" + std::to_string(top) + "/e" + std::to_string(below) + "/x.jpg");
      file("d" + std::to_string(top) + "/f" + std::to_string(below) + ".jpg");
    }
  }
  file("skip/y.jpg");
  const std::vector<std::string> serial = sorted(walk(root_.path(), "top", {"top/skip"}));
  // A thread count of 0 is accepted too and has to give the same entries as one thread.
  for (const size_t threads : {0u, 2u, 8u}) {
    const std::vector<std::string> seen = walk(root_.path(), "top", {"top/skip"}, threads);
    EXPECT_EQ(sorted(seen), serial) << threads;
    EXPECT_TRUE(listed_);
    for (size_t i = 0; i < seen.size(); ++i) {
      const std::string& entry = seen[i];
      // Drops the two-character tag and the last component: "f top/d0/e1/x.jpg" gives "top/d0/e1".
      const std::string parent = entry.substr(2, entry.rfind('/') - 2);
      const auto at = std::ranges::find(seen, "d " + parent);
      // The starting directory itself is not handed over, so entries directly in "top" have no
      // parent to look for.
      if (parent != "top") {
        EXPECT_LT(at - seen.begin(), ptrdiff_t(i)) << entry;
      }
    }
  }
  // Each directory that holds files: the threads that handed its entries over.
  std::map<std::string, std::set<size_t>> workers;
  std::mutex mutex;
  walk_tree(
      root_.path(), "", [](const WalkEntry&) { return true; },
      [&](const WalkEntry& entry) {
        std::lock_guard lock(mutex);
        EXPECT_LT(entry.worker, 4u);
        workers[std::string(entry.prefix)].insert(entry.worker);
        return true;
      },
      4);
  // 20 directories d*, 100 directories e* and skip make 121; the top directory holds no file, so
  // its empty prefix is missing from the map.
  EXPECT_EQ(workers.size(), 121u);  // every directory that holds a file
  for (const auto& [dir, threads] : workers) EXPECT_EQ(threads.size(), 1u) << dir;
}

TEST_F(WalkTest, OnSeveralThreadsAVisitorEndsOrBreaksOffTheWhole) {
  for (int i = 0; i < 50; ++i) file("d" + std::to_string(i) + "/x/y.jpg");
  std::atomic<int> files{0};
  walk_tree(root_.path(), "", [](const WalkEntry&) { return true; },
            [&](const WalkEntry&) { return ++files < 5; }, 8);
  // When the fifth call returns false, the seven other threads may each still make one call: at
  // most 5 + 7 = 12, below 13.
  EXPECT_LT(files.load(), 5 + 8);
  // The exception arises on whichever thread reaches d7/x and must still come out of walk_tree in
  // the caller.
  EXPECT_THROW(walk_tree(
                   root_.path(), "", [](const WalkEntry&) { return true; },
                   [](const WalkEntry& entry) -> bool {
                     if (entry.prefix == "d7/x") throw std::runtime_error("visitor");
                     return true;
                   },
                   8),
               std::runtime_error);
}

TEST_F(WalkTest, TheFileVisitorCanEndTheWalk) {
  for (const char* name : {"a/1", "a/2", "b/3", "c"}) file(name);
  int files = 0;
  walk_tree(root_.path(), "", [](const WalkEntry&) { return true; },
            [&](const WalkEntry&) { return ++files < 2; });
  // Four files exist; the second call returns false and no third one follows.
  EXPECT_EQ(files, 2);
}

TEST_F(WalkTest, PrefixStartsTheRelativePaths) {
  file("new/dir/x.jpg");
  EXPECT_EQ(walk(root_ / "new", "new"), (std::vector<std::string>{"d new/dir", "f new/dir/x.jpg"}));
}

TEST_F(WalkTest, AMissingDirectoryIsNotListed) {
  EXPECT_TRUE(walk(root_ / "gone", "gone").empty());
  EXPECT_FALSE(listed_);
  file("empty/x");
  // Removing the file leaves an existing directory without entries, which counts as listed.
  fs::remove(root_ / "empty" / "x");
  EXPECT_TRUE(walk(root_ / "empty", "").empty());
  EXPECT_TRUE(listed_);
  EXPECT_EQ(listing_error_text(root_ / "gone"), os_error_text(ENOENT));
  // This directory can be opened, so there is no system error to name and the general text is
  // returned.
  EXPECT_EQ(listing_error_text(root_ / "empty"), "it could not be opened");
}

TEST_F(WalkTest, DeepTree) {
  std::string relative;
  for (int i = 0; i < 300; ++i) relative += "d/";
  file(relative + "deep.jpg");
  const auto seen = walk(root_.path(), "");
  // 300 directories and one file; the assertion also guards back() below against an empty vector.
  ASSERT_EQ(seen.size(), 301u);
  EXPECT_EQ(seen.back(), "f " + relative + "deep.jpg");
}

}  // namespace
}  // namespace tess
