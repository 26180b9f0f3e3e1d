/*
 * Exercises the cache tree functions on a real file system and checks both the returned result and
 * what is left on disk. Tests that pass a plain path as the base go through the implicit TreeBase
 * conversion and hold no pin. The others call TreeBase::pinned first, then move, remove or replace
 * the directory at that path and watch how look(), generation() and the next operation answer.
 * look() merely reports the state, while calls such as create_dirs_below and write_atomic_below
 * are what move the pin. Where a link could lead out of the tree, the outside directory is listed
 * before and after, because the functions returning void can be judged by the disk alone.
 */
#include "core/files/cache_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files/test_fixture.h"
#include "core/files/whole_file.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// A cache tree with a link planted inside it that leads out of it.
class CacheTreeTest : public FilesTest {
 protected:
  // The planted link leads to a file and an empty directory, so an operation that followed it
  // would have something to overwrite, delete or prune, and the damage would show in
  // outside_entries().
  void SetUp() override {
    fs::create_directories(base_);
    fs::create_directories(outside_ / "deep");
    test::write_file(outside_ / "a.jpg.webp", "outside");
    fs::create_directory_symlink(outside_, base_ / "sub");
  }
  // Everything under the outside directory, as relative paths.
  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) {
      names.push_back(fs::relative(entry.path(), outside_).string());
    }
    // Directory iteration has no defined order, so two listings can be compared for equality only
    // once they are sorted.
    std::ranges::sort(names);
    return names;
  }
  // The error has to name the link itself, not the full path asked for or the place the link leads
  // to.
  static void expect_link_refused(const CoreError& error, const fs::path& link) {
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(error.path, link.string());
    EXPECT_EQ(error.message, "a symbolic link inside the cache, not followed");
  }

  // The two directories are siblings, so what lies under outside_ is reachable from base_ through
  // a link but is not inside it.
  const fs::path base_ = dir_ / "cache";
  const fs::path outside_ = dir_ / "elsewhere";
};

// Tries each kind of change through base/sub: making directories, writing, removing by name and by
// age, setting a time and pruning.
TEST_F(CacheTreeTest, ALinkInsideIsNeverFollowed) {
  const std::vector<std::string> before = outside_entries();
  const fs::path link = base_ / "sub";
  // The link is the first component below the base, so the refusal comes before "new" or "dir" is
  // looked at, and the error carries the path of the link.
  const auto made = create_dirs_below(base_, link / "new" / "dir", DirOptions{});
  ASSERT_FALSE(made);
  expect_link_refused(made.error(), link);

  const auto written =
      write_atomic_below(base_, link / "b.jpg.webp", WriteOptions{{}, "x", {}, {}});
  ASSERT_FALSE(written);
  expect_link_refused(written.error(), link);

  const auto removed = remove_file_below(base_, link / "a.jpg.webp");
  ASSERT_FALSE(removed);
  expect_link_refused(removed.error(), link);

  // A cutoff one hour ahead makes the outside file old enough to remove, so age cannot be what
  // saves it. The checks below expect an error, which is not the same as a successful result
  // holding false.
  const auto old = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(remove_file_older_below(base_, link / "a.jpg.webp", old));
  EXPECT_FALSE(set_mtime_below(base_, link / "a.jpg.webp", std::chrono::system_clock::now()));
  // "deep" is empty and would be removed if the link were followed. This call returns nothing, so
  // the comparison of listings below is what checks it.
  remove_empty_dirs_below(base_, link / "deep");

  EXPECT_EQ(outside_entries(), before);
  EXPECT_EQ(test::read_file(outside_ / "a.jpg.webp"), "outside");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(CacheTreeTest, WorksInsideTheTree) {
  const fs::path dir = base_ / "a" / "b";
  // The mode 02750 carries the setgid bit. Masking with perms::all (0777) drops it, which leaves
  // 0750 to compare. The check is on "a", the intermediate directory, to show that the mode is not
  // just given to the last one.
  ASSERT_TRUE(create_dirs_below(base_, dir, DirOptions{std::nullopt, 0644, 02750}));
  EXPECT_EQ(fs::status(base_ / "a").permissions() & fs::perms::all, fs::perms(0750));
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  // The directories exist by now, so the 0755 given here changes nothing on them. The 0640 is the
  // mode that the file itself gets.
  ASSERT_TRUE(write_atomic_below(base_, dir / "x.jpg.webp",
                                 WriteOptions{{std::nullopt, 0640, 0755}, "bytes", {}, mtime}));
  EXPECT_EQ(test::read_file(dir / "x.jpg.webp"), "bytes");
  EXPECT_EQ(fs::status(dir / "x.jpg.webp").permissions(), fs::perms(0640));
  ASSERT_TRUE(set_mtime_below(base_, dir / "x.jpg.webp", mtime + std::chrono::seconds(5)));
  struct stat info{};
  ASSERT_EQ(::stat((dir / "x.jpg.webp").c_str(), &info), 0);
  // The write set 1600000000 and set_mtime_below then moved it 5 seconds on, hence 1600000005.
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000005);

  EXPECT_EQ(remove_file_below(base_, dir / "x.jpg.webp").value(), true);
  // A second removal of the same file is a success holding false, not an error. The same goes for
  // a missing parent directory on the next line.
  EXPECT_EQ(remove_file_below(base_, dir / "x.jpg.webp").value(), false);
  EXPECT_EQ(remove_file_below(base_, base_ / "gone" / "x.jpg.webp").value(), false);
  // The name has 260 + 5 = 265 characters, more than the 255 that Linux file systems commonly
  // allow, so the system reports it as too long. That counts as a file that is not there.
  EXPECT_EQ(remove_file_below(base_, dir / (std::string(260, 'n') + ".none")).value(), false);
  EXPECT_FALSE(remove_file_below(base_, dir_ / "other" / "x"));  // not inside the base

  // With its file removed "b" is empty and goes, which in turn empties "a", so one call clears
  // both levels.
  remove_empty_dirs_below(base_, dir);
  EXPECT_FALSE(fs::exists(base_ / "a"));
  EXPECT_TRUE(fs::is_directory(base_));  // the stop directory stays
}

// The age is the change time's: setting a modification time, as write_atomic
// does to its temporary file, makes the file young whatever time it sets.
TEST_F(CacheTreeTest, RemovesOnlyRegularFilesChangedBeforeTheCutoff) {
  const auto hour = std::chrono::hours(1);
  const fs::path old_file = base_ / ".old.tmp";
  const fs::path young_file = base_ / ".young.tmp";
  test::write_file(old_file, "x");
  // The modification time is put an hour ahead while the change time stays at the present. A
  // comparison that used the modification time would keep this file, and the test expects it to be
  // removed.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() + hour);
  // The link is made before the cutoff, so its age would qualify it. It has to be kept for not
  // being a regular file.
  fs::create_symlink(outside_ / "a.jpg.webp", base_ / ".link.tmp");
  fs::last_write_time(outside_ / "a.jpg.webp", fs::file_time_type::clock::now() - hour);
  // File times come from a clock coarser than system_clock: a margin on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto cutoff = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  test::write_file(young_file, "x");
  // The opposite case: the modification time is an hour old, but setting it brings the change time
  // past the cutoff, so the file has to stay.
  fs::last_write_time(young_file, fs::file_time_type::clock::now() - hour);
  EXPECT_EQ(remove_file_older_below(base_, old_file, cutoff).value(), true);
  EXPECT_EQ(remove_file_older_below(base_, young_file, cutoff).value(), false);
  EXPECT_EQ(remove_file_older_below(base_, base_ / ".link.tmp", cutoff).value(), false);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::is_symlink(base_ / ".link.tmp"));
  EXPECT_TRUE(fs::exists(outside_ / "a.jpg.webp"));
}

// Each case pins the base, moves it away, puts something unacceptable at its path and expects the
// same refusal from look() and from the functions that work below the base.
TEST_F(CacheTreeTest, APinnedBaseRefusesALinkAForeignDirectoryOrAFileInItsPlace) {
  const std::string link = "a link in place of the cache directory, not followed";
  // One thing to put at the base's path: replace() runs once the path is free, and the other
  // fields hold the state and the error text expected afterwards.
  struct Replacement {
    const char* name;
    std::function<void()> replace;
    TreeBase::Look look;  // what the watcher's loop sees
    std::string message;
  };
  const std::vector<Replacement> replacements = {
      {"a link to another directory", [&] { fs::create_directory_symlink(outside_, base_); },
       TreeBase::Look::Refused, link},
      {"a link to nothing", [&] { fs::create_directory_symlink(dir_ / "nothing", base_); },
       TreeBase::Look::Refused,
       "a link to " + (dir_ / "nothing").string() + ", which does not exist"},
      {"a directory of another user",
       [&] {
         fs::create_directories(base_);
         // Giving a directory to another user needs privilege on Linux, so this case depends on
         // the test running as root.
         ASSERT_EQ(::chown(base_.c_str(), 65534, 65534), 0);
       },
       TreeBase::Look::Refused,
       "a directory of another user in place of the cache directory, not used"},
      {"a file", [&] { test::write_file(base_, "x"); }, TreeBase::Look::NotDirectory,
       "not a directory, so not used as the cache directory"},
  };
  for (const auto& [name, replace, look, message] : replacements) {
    SCOPED_TRACE(name);
    // Each round ends with the base removed, so the next one needs a directory to pin.
    fs::create_directories(base_);
    Result<TreeBase> pinned = TreeBase::pinned(base_);
    ASSERT_TRUE(pinned);
    const TreeBase& base = *pinned;
    EXPECT_EQ(base.look(), TreeBase::Look::Pinned);
    // Renaming keeps the pinned directory alive under another name, so the refusal comes from what
    // the path names now and not from the held directory being deleted.
    fs::rename(base_, dir_ / "cache.old");
    replace();
    const std::vector<std::string> before = outside_entries();

    EXPECT_EQ(base.look(), look);
    const auto check_refused = [&](const CoreError& error) {
      EXPECT_EQ(error.kind, ErrorKind::CacheBase);
      // The calls name files below the base, yet the error carries the base's own path, since it
      // is the base that is refused.
      EXPECT_EQ(error.path, base_.string());
      EXPECT_EQ(error.message, message);
    };
    const auto made = create_dirs_below(base, base_ / "new", DirOptions{});
    ASSERT_FALSE(made);
    check_refused(made.error());
    const auto written =
        write_atomic_below(base, base_ / "b.jpg.webp", WriteOptions{{}, "x", {}, {}});
    ASSERT_FALSE(written);
    check_refused(written.error());
    const auto removed = remove_file_below(base, base_ / "a.jpg.webp");
    ASSERT_FALSE(removed);
    check_refused(removed.error());
    EXPECT_FALSE(set_mtime_below(base, base_ / "a.jpg.webp", std::chrono::system_clock::now()));
    remove_empty_dirs_below(base, base_ / "deep");

    EXPECT_EQ(outside_entries(), before);
    EXPECT_EQ(test::read_file(outside_ / "a.jpg.webp"), "outside");
    // remove_all on a link deletes the link and not its target, so outside_ survives for the next
    // case. Both names must be free again, or the next create_directories and rename would meet
    // leftovers.
    fs::remove_all(base_);
    fs::remove_all(dir_ / "cache.old");
  }
}

// Nothing stands at the path here, so create_dirs_below makes the base as well as "a" and moves
// the pin to it, which takes look() from Missing to Pinned.
TEST_F(CacheTreeTest, APinnedBaseThatIsGoneIsMadeAgainAsARealDirectory) {
  Result<TreeBase> pinned = TreeBase::pinned(base_);
  ASSERT_TRUE(pinned);
  fs::remove_all(base_);
  EXPECT_EQ(pinned->look(), TreeBase::Look::Missing);
  ASSERT_TRUE(create_dirs_below(*pinned, base_ / "a", DirOptions{}));
  EXPECT_EQ(entry_type(base_), EntryType::Directory);
  EXPECT_EQ(pinned->look(), TreeBase::Look::Pinned);
  EXPECT_TRUE(
      write_atomic_below(*pinned, base_ / "a" / "b.jpg.webp", WriteOptions{{}, "x", {}, {}}));
  EXPECT_EQ(test::read_file(base_ / "a" / "b.jpg.webp"), "x");
}

// A cache removed and made again by hand (a deploy, an operator) is a real
// directory of this user or root: it is taken, whatever its inode, and the
// pin moves there for every copy of the base.
TEST_F(CacheTreeTest, ARealDirectoryMadeAgainInPlaceOfThePinnedBaseIsTaken) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "pinned through a link" : "pinned directly");
    // In the second round the pinned path is a link to base_. Removing that path deletes the link
    // alone, and create_directories then puts a real directory where the link was.
    const fs::path path = through_link ? dir_ / "cache-link" : base_;
    fs::create_directories(base_);
    if (through_link) fs::create_directory_symlink(base_, path);
    Result<TreeBase> pinned = TreeBase::pinned(path);
    ASSERT_TRUE(pinned);
    // Taken before the pin moves, so finding it Pinned at the end shows that both objects share
    // one pin, although the write went through the other.
    const TreeBase copy = *pinned;
    // Made again at once: the one held open keeps its inode from the new one.
    fs::remove_all(path);
    fs::create_directories(path);
    EXPECT_EQ(pinned->look(), TreeBase::Look::Replaced);
    EXPECT_TRUE(write_atomic_below(*pinned, path / "b.jpg.webp", WriteOptions{{}, "x", {}, {}}));
    EXPECT_EQ(test::read_file(path / "b.jpg.webp"), "x");
    EXPECT_EQ(pinned->look(), TreeBase::Look::Pinned);
    EXPECT_EQ(copy.look(), TreeBase::Look::Pinned);
    fs::remove_all(path);
  }
}

// Workers that meet a cache moved away make it again in one step that the
// others wait for: none of them finds the new directory before the pin
// moved, so every write succeeds and lands in the directory made again.
TEST_F(CacheTreeTest, ThreadsThatMeetTheBaseGoneAllWriteIntoTheOneMadeAgain) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  Result<TreeBase> pinned = TreeBase::pinned(base_);
  ASSERT_TRUE(pinned);
  for (int round = 0; round < kRounds; ++round) {
    // Every round starts with the base missing, and the numbered name keeps the directories moved
    // away earlier from colliding.
    fs::rename(base_, dir_ / ("moved-" + std::to_string(round)));
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // The rest is shared by reference and outlives them, as they are joined within the round.
      threads.emplace_back([&, i] {
        const fs::path dir = base_ / ("d" + std::to_string(i));
        ready.fetch_add(1);
        // Spins until all 16 threads have started, so that they meet the missing base at nearly
        // the same moment.
        while (ready.load() < kThreads) {
        }
        if (!create_dirs_below(*pinned, dir, DirOptions{}) ||
            !write_atomic_below(*pinned, dir / "v.webp", WriteOptions{{}, "x", {}, {}})) {
          failed.fetch_add(1);
        }
      });
    }
    // Destroying a jthread joins it, so the counter and the files are read after the last worker
    // has finished.
    threads.clear();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_TRUE(fs::exists(base_ / ("d" + std::to_string(i)) / "v.webp")) << round;
    }
    EXPECT_EQ(pinned->look(), TreeBase::Look::Pinned);
    // Sixteen threads meet the missing base, but the pin may move just once a round: after round 0
    // the count is 1, after round 199 it is 200. A higher count would mean that a second thread
    // had replaced the new directory.
    EXPECT_EQ(pinned->generation(), uint64_t(round + 1));
  }
}

// A link is accepted as the base itself, unlike one below it. Here outside_ is the cache, so
// writing to it and removing from it are expected.
TEST_F(CacheTreeTest, ABasePinnedThroughALinkIsUsedThroughIt) {
  const fs::path link = dir_ / "cache-link";
  fs::create_directory_symlink(outside_, link);
  Result<TreeBase> pinned = TreeBase::pinned(link);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->look(), TreeBase::Look::Pinned);
  ASSERT_TRUE(write_atomic_below(*pinned, link / "b.jpg.webp", WriteOptions{{}, "x", {}, {}}));
  EXPECT_EQ(test::read_file(outside_ / "b.jpg.webp"), "x");
  EXPECT_EQ(remove_file_below(*pinned, link / "a.jpg.webp").value(), true);
  // The link switched to another directory is refused.
  fs::remove(link);
  // base_ is a real directory of this user, which would be acceptable at a path pinned directly.
  // It is refused because the link no longer has the text it had when pinned.
  fs::create_directory_symlink(base_, link);
  EXPECT_EQ(pinned->look(), TreeBase::Look::Refused);
  EXPECT_FALSE(write_atomic_below(*pinned, link / "c.jpg.webp", WriteOptions{{}, "x", {}, {}}));
  EXPECT_FALSE(fs::exists(base_ / "c.jpg.webp"));
}

// Opening a dangling link and opening a missing path fail with the same system error, so the cases
// check that the link gets its own message naming the target.
TEST_F(CacheTreeTest, APinOfAPathThatNamesNoDirectoryGivesTheReason) {
  const fs::path path = dir_ / "pinned";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a link to nothing", [&] { fs::create_directory_symlink(dir_ / "nothing", path); },
       "a link to " + (dir_ / "nothing").string() + ", which does not exist"},
      {"a relative link to nothing", [&] { fs::create_directory_symlink("gone", path); },
       "a link to " + (dir_ / "gone").string() + ", which does not exist"},
      {"a regular file", [&] { test::write_file(path, ""); }, "Not a directory (os error 20)"},
      {"a link to a file", [&] { fs::create_symlink(outside_ / "a.jpg.webp", path); },
       "Not a directory (os error 20)"},
      {"nothing", [] {}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const Result<TreeBase> pinned = TreeBase::pinned(path);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().path, path.string());
    EXPECT_EQ(pinned.error().message, c.message);
    // Takes away the link or file of this case, not a link's target, and does nothing in the last
    // case, where the path was never made.
    fs::remove(path);
  }
}

// The walk of a directory of the tree enters real directories only, and
// starts from the pinned directory, not from what its path names now.
TEST_F(CacheTreeTest, AWalkBelowTheBaseStartsFromThePinnedDirectoryAndEntersNoLink) {
  fs::create_directories(base_ / "a" / "b");
  test::write_file(base_ / "a" / "b" / "c.jpg.webp", "v");
  Result<TreeBase> pinned = TreeBase::pinned(base_);
  ASSERT_TRUE(pinned);
  // Returns the sorted entries, directories marked with a trailing slash. A failed walk gives one
  // element, the error message, so an empty result means success with nothing found.
  const auto walked = [&](const fs::path& dir) {
    std::vector<std::string> seen;
    const Status listed = walk_below(
        *pinned, dir, "",
        [&](const WalkEntry& entry) {
          seen.push_back(std::string(entry.relative) + "/");
          return true;
        },
        [&](const WalkEntry& entry) {
          seen.push_back(std::string(entry.relative));
          return true;
        });
    std::ranges::sort(seen);
    return listed ? seen : std::vector<std::string>{listed.error().message};
  };
  // "sub" has no slash: the link goes to the file visitor as an entry and is not entered, so
  // nothing from outside_ is listed.
  EXPECT_EQ(walked(base_), (std::vector<std::string>{"a/", "a/b/", "a/b/c.jpg.webp", "sub"}));
  // Names are relative to the directory walked, not to the base, hence "b/" and not "a/b/".
  EXPECT_EQ(walked(base_ / "a"), (std::vector<std::string>{"b/", "b/c.jpg.webp"}));
  EXPECT_EQ(walked(base_ / "sub"),
            std::vector<std::string>{"a symbolic link inside the cache, not followed"});
  EXPECT_EQ(walked(base_ / "missing"), std::vector<std::string>{});
  // A directory of the tree swapped for a link while it is listed.
  fs::rename(base_ / "a" / "b", base_ / "b.old");
  fs::create_directory_symlink(outside_, base_ / "a" / "b");
  // "b" was listed as a directory before and now appears as a plain entry, with neither
  // "a.jpg.webp" nor "deep" from behind it.
  EXPECT_EQ(walked(base_ / "a"), std::vector<std::string>{"b"});
}

// The directory held open is the cache until its path names another one:
// moved away and replaced, it is left alone and the one in its place is
// taken, one move of the pin each time; removed, it is never taken again
// for a directory made with its inode.
TEST_F(CacheTreeTest, TheHeldDirectoryMovedAwayOrRemovedIsLeftAndEachMoveOfThePinIsCounted) {
  Result<TreeBase> pinned = TreeBase::pinned(base_);
  ASSERT_TRUE(pinned);
  const TreeBase copy = *pinned;
  EXPECT_EQ(pinned->generation(), 0u);
  for (int move = 1; move <= 3; ++move) {
    const fs::path old = dir_ / ("cache.old" + std::to_string(move));
    fs::rename(base_, old);
    EXPECT_EQ(pinned->look(), TreeBase::Look::Missing);
    fs::create_directories(base_);
    EXPECT_EQ(pinned->look(), TreeBase::Look::Replaced);
    const std::string name = "v" + std::to_string(move) + ".webp";
    // The write goes through the copy while look() and generation() are asked of the first object,
    // so the move has to show through the shared pin.
    ASSERT_TRUE(write_atomic_below(copy, base_ / name, WriteOptions{{}, "x", {}, {}}));
    EXPECT_EQ(pinned->generation(), uint64_t(move));
    EXPECT_EQ(pinned->look(), TreeBase::Look::Pinned);
    EXPECT_FALSE(fs::exists(old / name));
  }
  fs::remove_all(base_);
  ::mkdir(base_.c_str(), 0755);
  // A file system may give a new directory the inode number of one just freed. The pin holds the
  // old directory open, which keeps its number taken, so the new one is seen as Replaced and not
  // mistaken for the pinned one.
  EXPECT_EQ(pinned->look(), TreeBase::Look::Replaced);
  ASSERT_TRUE(write_atomic_below(*pinned, base_ / "w.webp", WriteOptions{{}, "x", {}, {}}));
  // Three moves in the loop and one here make 4.
  EXPECT_EQ(pinned->generation(), 4u);
}

// The target of the cache's own link replaced by a further link: refused,
// and nothing is written where that one leads.
TEST_F(CacheTreeTest, ThePinnedLinksTargetReplacedByALinkIsRefused) {
  const fs::path link = dir_ / "cache-link";
  fs::create_directory_symlink(base_, link);
  Result<TreeBase> pinned = TreeBase::pinned(link);
  ASSERT_TRUE(pinned);
  fs::rename(base_, dir_ / "cache.old");
  // The text of the pinned link is unchanged, so comparing it finds nothing wrong. The refusal
  // depends on opening the target as a real directory, and base_ is now a link.
  fs::create_directory_symlink(outside_, base_);
  const std::vector<std::string> before = outside_entries();
  EXPECT_EQ(pinned->look(), TreeBase::Look::Refused);
  const auto written =
      write_atomic_below(*pinned, link / "b.jpg.webp", WriteOptions{{}, "x", {}, {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::CacheBase);
  EXPECT_FALSE(create_dirs_below(*pinned, link / "d00", DirOptions{}));
  EXPECT_EQ(outside_entries(), before);
  // A refused base leaves the pin where it was, so the count stays at 0.
  EXPECT_EQ(pinned->generation(), 0u);
}

TEST(RemoveEmptyTreeBelowTest, EmptiedDirectoriesGoDeepestFirstAndNothingBehindALink) {
  test::TempDir dir("cache-tree");
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "gone" / "x" / "y");
  fs::create_directories(cache / "gone" / "z");
  test::write_file(cache / "gone" / "kept" / "file.webp", "v");
  fs::create_directories(dir / "outside" / "empty");
  // The directory behind this link is empty and would be pruned if the link were followed.
  fs::create_directory_symlink(dir / "outside", cache / "gone" / "link");
  // "y" goes before "x", which is empty only after that. "gone" itself stays because "kept" and
  // the link are still in it.
  remove_empty_tree_below(cache, cache / "gone");
  EXPECT_FALSE(fs::exists(cache / "gone" / "x"));
  EXPECT_FALSE(fs::exists(cache / "gone" / "z"));
  EXPECT_TRUE(fs::exists(cache / "gone" / "kept" / "file.webp"));
  EXPECT_TRUE(fs::is_directory(dir / "outside" / "empty"));
  EXPECT_TRUE(fs::is_symlink(cache / "gone" / "link"));

  fs::create_directories(cache / "all" / "a" / "b");
  // Nothing in this tree holds a file, so the directory named in the call goes too, and the base
  // remains.
  remove_empty_tree_below(cache, cache / "all");
  EXPECT_FALSE(fs::exists(cache / "all"));
  EXPECT_TRUE(fs::is_directory(cache));
}

}  // namespace
}  // namespace tess
