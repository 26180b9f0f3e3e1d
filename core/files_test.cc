/*
 * Tests atomic writes together with the small file and directory helpers, on a real file system.
 * The atomic writes are driven in three ways: plainly, with RenameOps that fail on purpose and
 * record their waits, and in forked children that run into a limit or are killed. After most of
 * them the test looks both at the target and at the number of entries, since a temporary file left
 * behind would raise it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FilesTest : public ::testing::Test {
 protected:
  // Counts direct entries, hidden ones included, so a leftover temporary file, whose name starts
  // with a dot, is seen.
  size_t entry_count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }

  test::TempDir dir_{"files"};
};

TEST_F(FilesTest, TempNameTemplate) {
  // The last two numbers are joined without a separator: 7 and 123456789 give 7123456789.
  EXPECT_EQ(temp_file_name("b.jpg.webp", 4242, 7, 123456789), ".b.jpg.webp.4242.7123456789.tmp");
}

TEST_F(FilesTest, WriteAtomicGivesContentModeAndMtime) {
  const fs::path target = dir_ / "b.jpg.webp";
  // The odd 250 nanoseconds show that the time is not cut to whole seconds or microseconds on its
  // way to the file.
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

  // Empty content is a valid write: it replaces the old bytes and does not leave them in place.
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, "", {}, {}}));
  EXPECT_EQ(test::read_file(target), "");
}

TEST_F(FilesTest, BareFileNameWritesInCurrentDirectory) {
  // A bare name has an empty parent path, so the directory to write in has to be the current one.
  // The old directory is restored before the assertions, so that a failure does not leave the
  // process inside the temporary one.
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
  // The temporary file is what cannot be created, so the error names it and not the target; its
  // random part is not compared, only the start of the name.
  EXPECT_EQ(fs::path(status.error().path).parent_path(), dir_ / "gone");
  EXPECT_TRUE(fs::path(status.error().path).filename().string().starts_with(".a.webp."));
}

TEST_F(FilesTest, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "settings";
  test::write_file(target, "old");
  // The limit is set in a child, because it holds for the whole process and would break the writes
  // of the test runner too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so that it does not run the fixture's clean-up on the
  // directory the parent still needs. Its exit code tells the step that went wrong: 10 the limit,
  // 11 a write that succeeded, 12 an error naming another path.
  if (child == 0) {
    // No file may grow past 0 bytes: writing the temporary file fails.
    const rlimit none{0, 0};
    ::signal(SIGXFSZ, SIG_IGN);
    // Past the limit the kernel sends SIGXFSZ, which ends a process by default; with it ignored,
    // the write returns an error that can be examined.
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(10);
    const auto status = write_atomic(target, WriteOptions{{}, "new bytes", {}, {}});
    if (status) ::_exit(11);
    const fs::path named(status.error().path);
    if (named.parent_path() != dir_.path() || !is_temp_name(named.filename().string())) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The target was never opened for writing, so its old bytes are whole.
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
    return RenameOps{[this](const fs::path& from, const fs::path& to) {
                       // With failures at 5, calls 0 to 4 return the error and the sixth does the
                       // real rename.
                       if (calls++ < failures) return std::make_error_code(error);
                       return system_rename_ops().rename(from, to);
                     },
                     [this](milliseconds delay) { slept.push_back(delay); }};
  }
};

TEST_F(FilesTest, RenameRetries) {
  // The full schedule of waits, 5.6 seconds in all; the fake sleep only records them, so the test
  // does not take that long.
  const std::vector<milliseconds> all = {milliseconds(100), milliseconds(300), milliseconds(700),
                                         milliseconds(1500), milliseconds(3000)};
  struct Case {
    int failures;
    std::errc error;
    bool ok;
    size_t waits;
  };
  // Five waits allow six attempts: five failures still end well, while six use up the schedule and
  // fail. A missing file is not an error that waiting could cure, so it fails at the first attempt
  // with no wait.
  const std::vector<Case> cases = {
      {0, std::errc::permission_denied, true, 0},
      {5, std::errc::permission_denied, true, 5},
      {5, std::errc::device_or_resource_busy, true, 5},
      {6, std::errc::permission_denied, false, 5},
      {3, std::errc::no_such_file_or_directory, false, 0},
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / "t";
    // Each case starts without a target, so that its existence afterwards tells about this case
    // alone.
    fs::remove(target);
    FakeRename fake{c.failures, c.error, 0, {}};
    int notified = 0;
    // The callback is given the target's path, not the temporary one, and the wait that belongs to
    // this retry: 100 ms at the first call, 300 ms at the second.
    WriteOptions options{{}, "data", [&](const CoreError& error, milliseconds delay) {
                           EXPECT_EQ(error.path, target.string());
                           EXPECT_EQ(delay, all[static_cast<size_t>(notified)]);
                           ++notified;
                         }, {}};
    const auto status = write_atomic_with(target, options, fake.ops());
    EXPECT_EQ(status.has_value(), c.ok) << c.failures;
    // Exactly the first waits of the schedule, in order, and none after the last failure.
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
  // The real rename is wrapped to learn the temporary name, which is gone once the write is done.
  const RenameOps ops{[&](const fs::path& from, const fs::path& to) {
                        renamed_from = from;
                        return system_rename_ops().rename(from, to);
                      },
                      system_rename_ops().sleep};
  // The byte 0xff is never valid in UTF-8. The target keeps it as it is, while the temporary name
  // gets U+FFFD in its place.
  const fs::path target = dir_ / "a\xff.webp";
  ASSERT_TRUE(write_atomic_with(target, WriteOptions{{}, "x", {}, {}}, ops));
  EXPECT_EQ(test::read_file(target), "x");
  const std::string name = renamed_from.filename().string();
  // After the name comes the process id; the rest depends on the moment and is left unchecked.
  EXPECT_TRUE(name.starts_with(".a\uFFFD.webp." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

TEST_F(FilesTest, KilledWriterLeavesOldOrNewWhole) {
  const fs::path target = dir_ / "settings";
  // Two letters and two lengths, so that a mixture or a cut-off write equals neither text.
  const std::string old_text(100000, 'o');
  const std::string new_text(200000, 'n');
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, old_text, {}, {}}));
  // The sleep grows from 20 ms by 7 ms a round to 48 ms, so that the kills land at different
  // points of a write.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes the two texts in turn without end; only the kill stops it.
      for (;;) {
        (void)write_atomic(target, WriteOptions{{}, new_text, {}, {}});
        (void)write_atomic(target, WriteOptions{{}, old_text, {}, {}});
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for, so nothing is writing any more. The number of entries is not
    // checked, as a kill before the rename can leave a temporary file.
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
  // Only files are removed this way: the empty directory stays and the call is an error.
  const auto result = remove_if_exists(sub);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path, sub.string());
}

TEST_F(FilesTest, CreateDirsMakesMissingLevelsWithModeAndGroup) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, DirOptions{65534u, 0660, 02770}));
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat info{};
    ASSERT_EQ(::stat(level.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Each level made on the way gets the full mode, not just the deepest; with a umask of 022,
    // mkdir alone would have lost the group's write bit.
    EXPECT_EQ(info.st_mode & 07777, 02770u) << level;
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  struct stat top{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &top), 0);
  EXPECT_NE(top.st_mode & 07777, 02770u);  // the existing parent is left alone
  // The other options make no difference here, because nothing is created.
  ASSERT_TRUE(create_dirs(deep, DirOptions{}));  // an existing directory is fine
}

TEST_F(FilesTest, CreateDirsUnderAFileFails) {
  test::write_file(dir_ / "file", "x");
  // A regular file in the middle of the path cannot hold "sub", and the error names the level that
  // could not be made, not the file in the way.
  const auto status = create_dirs(dir_ / "file" / "sub", DirOptions{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().path, (dir_ / "file" / "sub").string());
}

TEST_F(FilesTest, IsTempName) {
  // Both the leading dot and the ending ".tmp" are needed: "a.tmp" lacks the one and ".tmpx" the
  // other. The shortest match is ".tmp" itself, where one dot serves for both.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".tmp", true}, {".a.b.12.3456.tmp", true}, {"a.tmp", false}, {".tmpx", false}, {"x", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temp_name(name), expected) << name;
}

TEST_F(FilesTest, WriteFileBytesAppendsOrReplaces) {
  const fs::path file = dir_ / "f";
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "a\n"));
  // The second call finds the file and adds to it; had it been cut first, "b" alone would be left.
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "b\n"));
  EXPECT_EQ(test::read_file(file), "a\nb\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_TRUNC, 0644, "c"));
  EXPECT_EQ(test::read_file(file), "c");
  // The missing parent is not created, and the error names the file that was asked for.
  const auto status = write_file_bytes(dir_ / "gone" / "f", O_CREAT | O_TRUNC, 0644, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(status.error().path, (dir_ / "gone" / "f").string());
}

TEST_F(FilesTest, ReadFileText) {
  // The call succeeds and holds no text, so a caller can tell a missing file from a failed read.
  EXPECT_EQ(read_file_text(dir_ / "none").value(), std::nullopt);
  test::write_file(dir_ / "f", "a\nb");
  // The text comes back byte for byte, with no newline added at the end.
  EXPECT_EQ(read_file_text(dir_ / "f").value(), std::optional<std::string>("a\nb"));
}

}  // namespace
}  // namespace tess
