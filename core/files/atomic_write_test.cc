/*
 * Checks whole-file replacement by writing into the fixture's directory and reading back content,
 * mode, time and the number of entries left there. Refused renames are staged through a substitute
 * RenameOps that hands over to the real rename in the end, so the retries run without waiting and
 * the result on disk is still real. One test kills a writing child process at several moments. The
 * others call the name functions directly, among them with the largest numbers and with names
 * around the point where shortening starts.
 */
#include "core/files/atomic_write.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/files/test_fixture.h"
#include "core/testing/no_file_growth.h"
#include "core/testing/temp_dir.h"
#include "core/utf8.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST_F(FilesTest, TempNameTemplate) {
  // Counter and nanoseconds stand together without a separator: 7 and 123456789 give 7123456789.
  EXPECT_EQ(temp_file_name("b.jpg.webp", 4242, 7, 123456789), ".b.jpg.webp.4242.7123456789.tmp");
}

TEST_F(FilesTest, WriteAtomicGivesContentModeAndMtime) {
  const fs::path target = dir_ / "b.jpg.webp";
  // The 250 ns on top of the whole seconds show that the time is kept to the nanosecond.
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

  // This write replaces an existing file, and empty bytes are valid content: the target becomes an
  // empty file.
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, "", {}, {}}));
  EXPECT_EQ(test::read_file(target), "");
}

TEST_F(FilesTest, BareFileNameWritesInCurrentDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  const auto status = write_atomic("bare.txt", WriteOptions{{}, "x", {}, {}});
  // Restored before the first assertion, since a failing ASSERT returns from the test and would
  // leave later tests in the wrong working directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::read_file(dir_ / "bare.txt"), "x");
  EXPECT_EQ(entry_count(), 1u);
}

// The write fails before any rename is tried, so the error names the temporary file; a refused
// rename names the target instead, as RenameRetries checks.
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
  // The returned code tells the outcomes apart: 11 when the write succeeded after all, 12 when the
  // error names something other than a temporary file beside the target, 0 when it failed as
  // expected.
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
  // The returned functions hold a pointer to this object, so it must outlive them and must not be
  // moved meanwhile.
  RenameOps ops() {
    return RenameOps{[this](int dir, const std::string& from, const std::string& to) {
                       // With failures = 5, calls 0 to 4 are refused and the sixth reaches the
                       // real rename.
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
  // Five waits allow six attempts: five refusals still end in success, the sixth is final. A
  // missing file is not an error worth retrying, so its first refusal ends the write with no wait.
  const std::vector<Case> cases = {
      {0, std::errc::permission_denied, true, 0},
      {5, std::errc::permission_denied, true, 5},
      {5, std::errc::device_or_resource_busy, true, 5},
      {6, std::errc::permission_denied, false, 5},
      {3, std::errc::no_such_file_or_directory, false, 0},
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / "t";
    // A target left by the preceding case would spoil the checks that a failed write leaves
    // nothing behind.
    fs::remove(target);
    FakeRename fake{c.failures, c.error, 0, {}};
    int notified = 0;
    WriteOptions options{{}, "data", [&](const CoreError& error, milliseconds delay) {
                           EXPECT_EQ(error.path, target.string());
                           // The count of earlier notices is the index of the delay now due: the
                           // first notice must tell 100 ms, the second 300 ms.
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
  // The byte 0xff never occurs in UTF-8. The target keeps it, while the temporary name has U+FFFD
  // in its place.
  const fs::path target = dir_ / "a\xff.webp";
  ASSERT_TRUE(write_atomic_with(target, WriteOptions{{}, "x", {}, {}}, ops));
  EXPECT_EQ(test::read_file(target), "x");
  const std::string name = renamed_from.filename().string();
  EXPECT_TRUE(name.starts_with(".a\uFFFD.webp." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

TEST_F(FilesTest, KilledWriterLeavesOldOrNewWhole) {
  const fs::path target = dir_ / "settings";
  // The two contents differ in both letter and length, so a truncated or mixed file equals
  // neither.
  const std::string old_text(100000, 'o');
  const std::string new_text(200000, 'n');
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, old_text, {}, {}}));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks; only the
      // kill ends it.
      for (;;) {
        (void)write_atomic(target, WriteOptions{{}, new_text, {}, {}});
        (void)write_atomic(target, WriteOptions{{}, old_text, {}, {}});
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    // Once the child is reaped, no write can be under way while the target is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = test::read_file(target);
    EXPECT_TRUE(content == old_text || content == new_text) << content.size();
  }
}

TEST_F(FilesTest, IsTempName) {
  // A leading dot and the ending are enough here, so even a bare ".tmp" passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".tmp", true}, {".a.b.12.3456.tmp", true}, {"a.tmp", false}, {".tmpx", false}, {"x", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temp_name(name), expected) << name;
}

TEST_F(FilesTest, IsOwnTempNameTakesOnlyTheWrittenForm) {
  // The name part may hold dots itself, but must not be empty, and two groups of digits must
  // follow it. A shortened name of 250 bytes counts as well.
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

TEST_F(FilesTest, TempNameOfALongNameFitsAFileName) {
  // The longest tail: a 10-digit pid, a 20-digit counter and 9-digit nanoseconds.
  const uint32_t pid = 4294967295u;
  const uint64_t counter = 18446744073709551615ull;
  const uint64_t nanos = 999999999;
  // Around the name stand 46 bytes: two dots, 10 digits, a dot, 29 digits and ".tmp". Names up to
  // 209 bytes therefore fit whole and longer ones are shortened, so the range covers both sides.
  for (size_t length = 200; length <= 255; ++length) {
    // Three-byte characters, so that a cut may fall inside one.
    std::string name;
    while (name.size() + 3 <= length) name += "\u20ac";
    // Fills the one or two bytes that no whole character fits into: 200 is 66 characters and two
    // x.
    name.resize(length, 'x');
    const std::string temp = temp_file_name(name, pid, counter, nanos);
    EXPECT_LE(temp.size(), 255u) << length;
    EXPECT_TRUE(is_temp_name(temp)) << length;
    EXPECT_TRUE(is_valid_utf8(temp)) << length;
    // 150 bytes are 50 whole characters, and fewer than the 192 that remain beside "~" and the
    // hash.
    EXPECT_TRUE(temp.starts_with("." + name.substr(0, 150))) << length;
  }
  // Two long names that share a prefix get different names.
  const std::string a(250, 'a');
  std::string b = a;
  // The difference lies in the last byte, which the shortened prefix drops, so only the hash can
  // tell the names apart.
  b.back() = 'b';
  EXPECT_NE(temp_file_name(a, 1, 2, 3), temp_file_name(b, 1, 2, 3));
  EXPECT_EQ(temp_file_name("b.jpg.webp", pid, 7, 123456789),
            ".b.jpg.webp.4294967295.7123456789.tmp");
}

TEST_F(FilesTest, WriteAtomicOfALongTargetName) {
  // At 250 bytes the name is itself legal, but with the dot, the numbers and ".tmp" added it would
  // pass 255, so the write depends on the shortened form.
  const fs::path target = dir_ / (std::string(245, 'n') + ".webp");
  ASSERT_TRUE(write_atomic(target, WriteOptions{{}, "x", {}, {}}));
  EXPECT_EQ(test::read_file(target), "x");
  EXPECT_EQ(entry_count(), 1u);
}

}  // namespace
}  // namespace tess
