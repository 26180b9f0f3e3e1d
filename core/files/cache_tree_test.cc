#include "core/files/cache_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/testing/no_file_growth.h"
#include "core/testing/temp_dir.h"
#include "core/utf8.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FilesTest : public ::testing::Test {
 protected:
  size_t entry_count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }

  test::TempDir dir_{"files"};
};

TEST_F(FilesTest, TempNameTemplate) {
  EXPECT_EQ(temp_file_name("b.jpg.webp", 4242, 7, 123456789), ".b.jpg.webp.4242.7123456789.tmp");
}

TEST_F(FilesTest, WriteAtomicGivesContentModeAndMtime) {
  const fs::path target = dir_ / "b.jpg.webp";
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                     std::chrono::nanoseconds(250);
  ASSERT_TRUE(write_atomic(target, WriteOptions{DirOptions{std::nullopt, 0640, 0755}, "new bytes",
                                                {}, mtime}));
  EXPECT_EQ(test::read_file(target), "new bytes");
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 250);
  EXPECT_EQ(entry_count(), 1u);  // no temporary file left

  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, "", {}, {}}));
  EXPECT_EQ(test::read_file(target), "");
}

TEST_F(FilesTest, BareFileNameWritesInCurrentDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  const auto status = write_atomic("bare.txt", WriteOptions{{}, "x", {}, {}});
  fs::current_path(old_cwd);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::read_file(dir_ / "bare.txt"), "x");
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(FilesTest, MissingDirectoryNamesTheTemporaryPath) {
  const auto status = write_atomic(dir_ / "gone" / "a.webp", WriteOptions{{}, "x", {}, {}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(fs::path(status.error().path).parent_path(), dir_ / "gone");
  EXPECT_TRUE(fs::path(status.error().path).filename().string().starts_with(".a.webp."));
}

TEST_F(FilesTest, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "settings";
  test::write_file(target, "old");
  const int code = test::run_without_file_growth([&] {
    const auto status = write_atomic(target, WriteOptions{{}, "new bytes", {}, {}});
    if (status) return 11;
    const fs::path named(status.error().path);
    if (named.parent_path() != dir_.path() || !is_temp_name(named.filename().string())) return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(entry_count(), 1u);
}

// A rename that fails `failures` times with `error`, then succeeds.
struct FakeRename {
  int failures;
  std::errc error;
  int calls = 0;
  std::vector<milliseconds> slept;
  RenameOps ops() {
    return RenameOps{[this](int dir, const std::string& from, const std::string& to) {
                       if (calls++ < failures) return std::make_error_code(error);
                       return system_rename_ops().rename(dir, from, to);
                     },
                     [this](milliseconds delay) { slept.push_back(delay); }};
  }
};

TEST_F(FilesTest, RenameRetries) {
  const std::vector<milliseconds> all = {milliseconds(100), milliseconds(300), milliseconds(700),
                                         milliseconds(1500), milliseconds(3000)};
  struct Case {
    int failures;
    std::errc error;
    bool ok;
    size_t waits;
  };
  const std::vector<Case> cases = {
      {0, std::errc::permission_denied, true, 0},
      {5, std::errc::permission_denied, true, 5},
      {5, std::errc::device_or_resource_busy, true, 5},
      {6, std::errc::permission_denied, false, 5},
      {3, std::errc::no_such_file_or_directory, false, 0},
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / "t";
    fs::remove(target);
    FakeRename fake{c.failures, c.error, 0, {}};
    int notified = 0;
    WriteOptions options{{}, "data", [&](const CoreError& error, milliseconds delay) {
                           EXPECT_EQ(error.path, target.string());
                           EXPECT_EQ(delay, all[static_cast<size_t>(notified)]);
                           ++notified;
                         }, {}};
    const auto status = write_atomic_with(target, options, fake.ops());
    EXPECT_EQ(status.has_value(), c.ok) << c.failures;
    EXPECT_EQ(fake.slept, std::vector<milliseconds>(all.begin(), all.begin() + c.waits));
    EXPECT_EQ(static_cast<size_t>(notified), c.waits);
    if (!c.ok) {
      EXPECT_EQ(status.error().path, target.string());
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(entry_count(), c.ok ? 1u : 0u);  // no temporary file either way
  }
}

TEST_F(FilesTest, TemporaryNameHoldsValidUtf8) {
  fs::path renamed_from;
  const RenameOps ops{[&](int dir, const std::string& from, const std::string& to) {
                        renamed_from = from;
                        return system_rename_ops().rename(dir, from, to);
                      },
                      system_rename_ops().sleep};
  const fs::path target = dir_ / "a\xff.webp";
  ASSERT_TRUE(write_atomic_with(target, WriteOptions{{}, "x", {}, {}}, ops));
  EXPECT_EQ(test::read_file(target), "x");
  const std::string name = renamed_from.filename().string();
  EXPECT_TRUE(name.starts_with(".a\uFFFD.webp." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

TEST_F(FilesTest, KilledWriterLeavesOldOrNewWhole) {
  const fs::path target = dir_ / "settings";
  const std::string old_text(100000, 'o');
  const std::string new_text(200000, 'n');
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, old_text, {}, {}}));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)write_atomic(target, WriteOptions{{}, new_text, {}, {}});
        (void)write_atomic(target, WriteOptions{{}, old_text, {}, {}});
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = test::read_file(target);
    EXPECT_TRUE(content == old_text || content == new_text) << content.size();
  }
}

TEST_F(FilesTest, RemoveIfExists) {
  const fs::path file = dir_ / "f";
  test::write_file(file, "x");
  EXPECT_EQ(remove_if_exists(file).value(), true);
  EXPECT_EQ(remove_if_exists(file).value(), false);
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  const auto result = remove_if_exists(sub);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path, sub.string());
}

TEST_F(FilesTest, RemoveEmptyDirRemovesOnlyAnEmptyRealDirectory) {
  fs::create_directories(dir_ / "full/sub");
  fs::create_directory(dir_ / "empty");
  fs::create_directory_symlink(dir_ / "empty", dir_ / "link");
  EXPECT_FALSE(remove_empty_dir(dir_ / "full"));
  EXPECT_FALSE(remove_empty_dir(dir_ / "link"));
  EXPECT_FALSE(remove_empty_dir(dir_ / "missing"));
  EXPECT_TRUE(remove_empty_dir(dir_ / "empty"));
  EXPECT_TRUE(fs::is_directory(dir_ / "full/sub"));
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
}

TEST_F(FilesTest, DirectoryOwnershipOfRealDirectoriesOnly) {
  fs::create_directory(dir_ / "dir");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "link");
  test::write_file(dir_ / "file", "x");
  const auto owner = directory_ownership(dir_ / "dir");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, ::geteuid());
  EXPECT_FALSE(directory_ownership(dir_ / "link"));
  EXPECT_FALSE(directory_ownership(dir_ / "file"));
  EXPECT_FALSE(directory_ownership(dir_ / "missing"));

  EXPECT_TRUE(set_directory_ownership(dir_ / "dir", {owner->uid, owner->gid, 0700}));
  EXPECT_EQ(directory_ownership(dir_ / "dir")->mode, 0700u);
  EXPECT_FALSE(set_directory_ownership(dir_ / "link", {owner->uid, owner->gid, 0750}));
  EXPECT_EQ(directory_ownership(dir_ / "dir")->mode, 0700u);  // not through the link
}

TEST_F(FilesTest, RemoveTreeLeavesWhatItsLinksPointTo) {
  const fs::path outside = dir_ / "outside";
  test::write_file(outside / "keep", "x");
  const fs::path tree = dir_ / "tree";
  test::write_file(tree / "a/b/file", "x");
  fs::create_directory_symlink(outside, tree / "a/link");
  EXPECT_EQ(remove_tree(tree).value(), true);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(remove_tree(tree).value(), false);
}

TEST_F(FilesTest, EntryTypesAndGoneFiles) {
  test::write_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    EntryType type;
    bool gone;  // no regular file there, links followed
  };
  const Case cases[] = {
      {"file", EntryType::Regular, false},  {"dir", EntryType::Directory, true},
      {"link", EntryType::Link, false},     {"dangling", EntryType::Link, true},
      {"fifo", EntryType::Other, true},     {"missing", EntryType::None, true},
      {"file/below", EntryType::None, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_type(dir_ / c.name), c.type) << c.name;
    EXPECT_EQ(entry_exists(dir_ / c.name), c.type != EntryType::None) << c.name;
    EXPECT_EQ(regular_file_gone(dir_ / c.name).value(), c.gone) << c.name;
  }
  if (::geteuid() != 0) {  // a directory that cannot be searched hides whether a file is there
    fs::create_directory(dir_ / "closed");
    test::write_file(dir_ / "closed/file", "x");
    fs::permissions(dir_ / "closed", fs::perms::none);
    const auto gone = regular_file_gone(dir_ / "closed/file");
    fs::permissions(dir_ / "closed", fs::perms::owner_all);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().path, (dir_ / "closed/file").string());
  }
}

TEST_F(FilesTest, CreateDirsMakesMissingLevelsWithModeAndGroup) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, DirOptions{65534u, 0660, 02770}));
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat info{};
    ASSERT_EQ(::stat(level.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 02770u) << level;
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  struct stat top{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &top), 0);
  EXPECT_NE(top.st_mode & 07777, 02770u);  // the existing parent is left alone
  ASSERT_TRUE(create_dirs(deep, DirOptions{}));  // an existing directory is fine
}

TEST_F(FilesTest, CreateDirsUnderAFileFails) {
  test::write_file(dir_ / "file", "x");
  const auto status = create_dirs(dir_ / "file" / "sub", DirOptions{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().path, (dir_ / "file" / "sub").string());
}

TEST_F(FilesTest, IsTempName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".tmp", true}, {".a.b.12.3456.tmp", true}, {"a.tmp", false}, {".tmpx", false}, {"x", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temp_name(name), expected) << name;
}

TEST_F(FilesTest, IsOwnTempNameTakesOnlyTheWrittenForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {temp_file_name("a.jpg.webp", 4242, 7, 123456789), true},
      {temp_file_name(std::string(250, 'n'), 1, 2, 3), true},
      {".a.b.12.3456.tmp", true},
      {".tmp", false},
      {".htaccess.tmp", false},
      {".notes.1.tmp", false},
      {"..1.2.tmp", false},
      {".a.1x.2.tmp", false},
      {".a.1.2y.tmp", false},
      {"a.1.2.tmp", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_own_temp_name(name), expected) << name;
}

TEST_F(FilesTest, WriteFileBytesAppendsOrReplaces) {
  const fs::path file = dir_ / "f";
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "a\n"));
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "b\n"));
  EXPECT_EQ(test::read_file(file), "a\nb\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_TRUNC, 0644, "c"));
  EXPECT_EQ(test::read_file(file), "c");
  EXPECT_EQ(file_mode_of(file), 0600u);  // an existing file keeps its mode
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_TRUNC, 0644, "d", 02755));
  EXPECT_EQ(file_mode_of(file), 02755u);  // unless it is given exactly
  EXPECT_EQ(file_mode_of(dir_ / "gone"), std::nullopt);
  const auto status = write_file_bytes(dir_ / "gone" / "f", O_CREAT | O_TRUNC, 0644, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(status.error().path, (dir_ / "gone" / "f").string());
}

TEST_F(FilesTest, ReadFileText) {
  EXPECT_EQ(read_file_text(dir_ / "none").value(), std::nullopt);
  test::write_file(dir_ / "f", "a\nb");
  EXPECT_EQ(read_file_text(dir_ / "f").value(), std::optional<std::string>("a\nb"));
  // A FIFO or a directory at the path is an error, at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir");
  for (const char* name : {"fifo", "dir"}) {
    const auto read = read_file_text(dir_ / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(fmt_core_error(read.error()), (dir_ / name).string() + ": not a regular file");
  }
}


TEST_F(FilesTest, TempNameOfALongNameFitsAFileName) {
  // The longest tail: a 10-digit pid, a 20-digit counter and 9-digit nanoseconds.
  const uint32_t pid = 4294967295u;
  const uint64_t counter = 18446744073709551615ull;
  const uint64_t nanos = 999999999;
  for (size_t length = 200; length <= 255; ++length) {
    // Three-byte characters, so that a cut may fall inside one.
    std::string name;
    while (name.size() + 3 <= length) name += "\u20ac";
    name.resize(length, 'x');
    const std::string temp = temp_file_name(name, pid, counter, nanos);
    EXPECT_LE(temp.size(), 255u) << length;
    EXPECT_TRUE(is_temp_name(temp)) << length;
    EXPECT_TRUE(is_valid_utf8(temp)) << length;
    EXPECT_TRUE(temp.starts_with("." + name.substr(0, 150))) << length;
  }
  // Two long names that share a prefix get different names.
  const std::string a(250, 'a');
  std::string b = a;
  b.back() = 'b';
  EXPECT_NE(temp_file_name(a, 1, 2, 3), temp_file_name(b, 1, 2, 3));
  EXPECT_EQ(temp_file_name("b.jpg.webp", pid, 7, 123456789),
            ".b.jpg.webp.4294967295.7123456789.tmp");
}

TEST_F(FilesTest, WriteAtomicOfALongTargetName) {
  const fs::path target = dir_ / (std::string(245, 'n') + ".webp");
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, "x", {}, {}}));
  EXPECT_EQ(test::read_file(target), "x");
  EXPECT_EQ(entry_count(), 1u);
}

// A cache tree with a link planted inside it that leads out of it.
class CacheTreeTest : public FilesTest {
 protected:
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
    std::ranges::sort(names);
    return names;
  }
  static void expect_link_refused(const CoreError& error, const fs::path& link) {
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(error.path, link.string());
    EXPECT_EQ(error.message, "a symbolic link inside the cache, not followed");
  }

  const fs::path base_ = dir_ / "cache";
  const fs::path outside_ = dir_ / "elsewhere";
};

TEST_F(CacheTreeTest, ALinkInsideIsNeverFollowed) {
  const std::vector<std::string> before = outside_entries();
  const fs::path link = base_ / "sub";
  const auto made = create_dirs_below(base_, link / "new" / "dir", DirOptions{});
  ASSERT_FALSE(made);
  expect_link_refused(made.error(), link);

  const auto written = write_atomic_below(base_, link / "b.jpg.webp", WriteOptions{{}, "x", {}, {}});
  ASSERT_FALSE(written);
  expect_link_refused(written.error(), link);

  const auto removed = remove_file_below(base_, link / "a.jpg.webp");
  ASSERT_FALSE(removed);
  expect_link_refused(removed.error(), link);

  const auto old = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(remove_file_older_below(base_, link / "a.jpg.webp", old));
  EXPECT_FALSE(set_mtime_below(base_, link / "a.jpg.webp", std::chrono::system_clock::now()));
  remove_empty_dirs_below(base_, link / "deep");

  EXPECT_EQ(outside_entries(), before);
  EXPECT_EQ(test::read_file(outside_ / "a.jpg.webp"), "outside");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(CacheTreeTest, WorksInsideTheTree) {
  const fs::path dir = base_ / "a" / "b";
  ASSERT_TRUE(create_dirs_below(base_, dir, DirOptions{std::nullopt, 0644, 02750}));
  EXPECT_EQ(fs::status(base_ / "a").permissions() & fs::perms::all, fs::perms(0750));
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  ASSERT_TRUE(write_atomic_below(base_, dir / "x.jpg.webp",
                                 WriteOptions{{std::nullopt, 0640, 0755}, "bytes", {}, mtime}));
  EXPECT_EQ(test::read_file(dir / "x.jpg.webp"), "bytes");
  EXPECT_EQ(fs::status(dir / "x.jpg.webp").permissions(), fs::perms(0640));
  ASSERT_TRUE(set_mtime_below(base_, dir / "x.jpg.webp", mtime + std::chrono::seconds(5)));
  struct stat info{};
  ASSERT_EQ(::stat((dir / "x.jpg.webp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000005);

  EXPECT_EQ(remove_file_below(base_, dir / "x.jpg.webp").value(), true);
  EXPECT_EQ(remove_file_below(base_, dir / "x.jpg.webp").value(), false);
  EXPECT_EQ(remove_file_below(base_, base_ / "gone" / "x.jpg.webp").value(), false);
  EXPECT_EQ(remove_file_below(base_, dir / (std::string(260, 'n') + ".none")).value(), false);
  EXPECT_FALSE(remove_file_below(base_, dir_ / "other" / "x"));  // not inside the base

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
  fs::last_write_time(old_file, fs::file_time_type::clock::now() + hour);
  fs::create_symlink(outside_ / "a.jpg.webp", base_ / ".link.tmp");
  fs::last_write_time(outside_ / "a.jpg.webp", fs::file_time_type::clock::now() - hour);
  // File times come from a clock coarser than system_clock: a margin on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto cutoff = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  test::write_file(young_file, "x");
  fs::last_write_time(young_file, fs::file_time_type::clock::now() - hour);
  EXPECT_EQ(remove_file_older_below(base_, old_file, cutoff).value(), true);
  EXPECT_EQ(remove_file_older_below(base_, young_file, cutoff).value(), false);
  EXPECT_EQ(remove_file_older_below(base_, base_ / ".link.tmp", cutoff).value(), false);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::is_symlink(base_ / ".link.tmp"));
  EXPECT_TRUE(fs::exists(outside_ / "a.jpg.webp"));
}

TEST_F(CacheTreeTest, APinnedBaseRefusesALinkOrAnotherDirectoryPutInItsPlace) {
  struct Replacement {
    const char* name;
    std::function<void()> replace;
    TreeBase::Look look;  // what the watcher's loop sees
  };
  const std::vector<Replacement> replacements = {
      {"a link to another directory", [&] { fs::create_directory_symlink(outside_, base_); },
       TreeBase::Look::Other},
      {"a link to nothing", [&] { fs::create_directory_symlink(dir_ / "nothing", base_); },
       TreeBase::Look::Missing},
      {"another directory", [&] { fs::create_directories(base_); }, TreeBase::Look::Other},
  };
  for (const auto& [name, replace, look] : replacements) {
    SCOPED_TRACE(name);
    fs::create_directories(base_);
    Result<TreeBase> pinned = TreeBase::pinned(base_);
    ASSERT_TRUE(pinned);
    const TreeBase& base = *pinned;
    EXPECT_EQ(base.look(), TreeBase::Look::Pinned);
    fs::rename(base_, dir_ / "cache.old");
    replace();
    const std::vector<std::string> before = outside_entries();

    EXPECT_EQ(base.look(), look);
    const auto check_refused = [&](const CoreError& error) {
      EXPECT_EQ(error.path, base_.string());
      EXPECT_EQ(error.message,
                "another directory or a link in place of the cache directory, not used");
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
    fs::remove(base_);
    fs::remove_all(dir_ / "cache.old");
  }
}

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
  fs::create_directory_symlink(base_, link);
  EXPECT_EQ(pinned->look(), TreeBase::Look::Other);
  EXPECT_FALSE(write_atomic_below(*pinned, link / "c.jpg.webp", WriteOptions{{}, "x", {}, {}}));
  EXPECT_FALSE(fs::exists(base_ / "c.jpg.webp"));
}

class OpenFileTest : public FilesTest {
 protected:
  void SetUp() override {
    test::write_file(root_ / "a.jpg", "inside");
    test::write_file(dir_ / "outside.jpg", "outside");
  }
  void TearDown() override { set_before_open_hook(nullptr); }

  const fs::path root_ = dir_ / "root";
};

TEST_F(OpenFileTest, IdentityPlaceAndBytesFromOneDescriptor) {
  auto file = open_regular_file(root_ / "a.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->stat, *read_file_stat(root_ / "a.jpg"));
  EXPECT_EQ(opened_file_inside(*file, root_).value(), true);
  EXPECT_EQ(read_open_file(*file, root_ / "a.jpg").value(), "inside");
  EXPECT_EQ(read_open_file(*file, root_ / "a.jpg").value(), "inside");  // from the start again

  fs::create_symlink(dir_ / "outside.jpg", root_ / "link.jpg");
  auto linked = open_regular_file(root_ / "link.jpg");
  ASSERT_TRUE(linked);
  EXPECT_EQ(opened_file_inside(*linked, root_).value(), false);

  fs::create_symlink(root_ / "a.jpg", root_ / "inner.jpg");
  EXPECT_EQ(opened_file_inside(*open_regular_file(root_ / "inner.jpg"), root_).value(), true);

  const auto dir = open_regular_file(root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "not a regular file");
  ASSERT_EQ(::mkfifo((root_ / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(open_regular_file(root_ / "fifo.jpg"));  // refused, without waiting for a writer
  EXPECT_FALSE(open_regular_file(root_ / "missing.jpg"));
}

TEST_F(OpenFileTest, ALinkSwitchedJustBeforeTheOpenIsSeenOnTheDescriptor) {
  fs::create_symlink(root_ / "a.jpg", root_ / "link.jpg");
  set_before_open_hook([&](const fs::path&) {
    fs::remove(root_ / "link.jpg");
    fs::create_symlink(dir_ / "outside.jpg", root_ / "link.jpg");
  });
  auto file = open_regular_file(root_ / "link.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(opened_file_inside(*file, root_).value(), false);
}

TEST(DirectoryBelowTest, OnlyThroughRealDirectories) {
  test::TempDir dir("cache-tree");
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "a" / "b");
  fs::create_directories(dir / "outside" / "b");
  fs::create_directory_symlink(dir / "outside", cache / "link");
  test::write_file(cache / "file", "");
  EXPECT_EQ(directory_below(cache, "a/b"), cache / "a" / "b");
  EXPECT_EQ(directory_below(cache, "a"), cache / "a");
  EXPECT_FALSE(directory_below(cache, "link"));
  EXPECT_FALSE(directory_below(cache, "link/b"));
  EXPECT_FALSE(directory_below(cache, "file"));
  EXPECT_FALSE(directory_below(cache, "missing"));
  // The cache directory itself is configured and may be a link.
  fs::create_directory_symlink(cache, dir / "cache-link");
  EXPECT_EQ(directory_below(dir / "cache-link", "a"), dir / "cache-link" / "a");
}

TEST(RemoveEmptyTreeBelowTest, EmptiedDirectoriesGoDeepestFirstAndNothingBehindALink) {
  test::TempDir dir("cache-tree");
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "gone" / "x" / "y");
  fs::create_directories(cache / "gone" / "z");
  test::write_file(cache / "gone" / "kept" / "file.webp", "v");
  fs::create_directories(dir / "outside" / "empty");
  fs::create_directory_symlink(dir / "outside", cache / "gone" / "link");
  remove_empty_tree_below(cache, cache / "gone");
  EXPECT_FALSE(fs::exists(cache / "gone" / "x"));
  EXPECT_FALSE(fs::exists(cache / "gone" / "z"));
  EXPECT_TRUE(fs::exists(cache / "gone" / "kept" / "file.webp"));
  EXPECT_TRUE(fs::is_directory(dir / "outside" / "empty"));
  EXPECT_TRUE(fs::is_symlink(cache / "gone" / "link"));

  fs::create_directories(cache / "all" / "a" / "b");
  remove_empty_tree_below(cache, cache / "all");
  EXPECT_FALSE(fs::exists(cache / "all"));
  EXPECT_TRUE(fs::is_directory(cache));
}

}  // namespace
}  // namespace tess
