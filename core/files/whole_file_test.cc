/*
 * Tests the whole-file reads and writes and the looks at a path on real entries in the fixture's
 * directory. Errors are checked for the path they name, and odd entries such as FIFOs, directories
 * and dangling links get an exact expected answer.
 */
#include "core/files/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files/test_fixture.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST_F(FilesTest, RemoveIfExists) {
  const fs::path file = dir_ / "f";
  test::write_file(file, "x");
  EXPECT_EQ(remove_if_exists(file).value(), true);
  EXPECT_EQ(remove_if_exists(file).value(), false);
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  // A directory is neither removed nor reported as missing: it is an error.
  const auto result = remove_if_exists(sub);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path, sub.string());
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
  // The two answers part on links: "link" is a Link to entry_type, but its target is a file, so it
  // is not gone; "dangling" is an entry whose file is gone. "file/below" has a regular file as its
  // parent, which counts as nothing there.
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
  // Root may search any directory, so the refusal can be seen only as another user.
  if (::geteuid() != 0) {  // a directory that cannot be searched hides whether a file is there
    fs::create_directory(dir_ / "closed");
    test::write_file(dir_ / "closed/file", "x");
    fs::permissions(dir_ / "closed", fs::perms::none);
    const auto gone = regular_file_gone(dir_ / "closed/file");
    // Opened again before the assertions, so that the fixture can remove the directory even when
    // one fails.
    fs::permissions(dir_ / "closed", fs::perms::owner_all);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().path, (dir_ / "closed/file").string());
  }
}

TEST_F(FilesTest, WriteFileBytesAppendsOrReplaces) {
  const fs::path file = dir_ / "f";
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "a\n"));
  // The file is there by now, so O_CREAT changes nothing and O_APPEND puts the bytes at its end.
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_APPEND, 0600, "b\n"));
  EXPECT_EQ(test::read_file(file), "a\nb\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_TRUNC, 0644, "c"));
  EXPECT_EQ(test::read_file(file), "c");
  EXPECT_EQ(file_mode_of(file), 0600u);  // an existing file keeps its mode
  // The same call with an exact mode: 0644 is ignored, as the file exists, and 02755 is set on the
  // descriptor, setgid bit included.
  ASSERT_TRUE(write_file_bytes(file, O_CREAT | O_TRUNC, 0644, "d", 02755));
  EXPECT_EQ(file_mode_of(file), 02755u);  // unless it is given exactly
  EXPECT_EQ(file_mode_of(dir_ / "gone"), std::nullopt);
  // O_CREAT makes the file but not its directory, so the open fails.
  const auto status = write_file_bytes(dir_ / "gone" / "f", O_CREAT | O_TRUNC, 0644, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(status.error().path, (dir_ / "gone" / "f").string());
}

TEST_F(FilesTest, ReadFileText) {
  // A missing file is a value without text, not an error; an empty file would give an empty string
  // instead.
  EXPECT_EQ(read_file_text(dir_ / "none").value(), std::nullopt);
  test::write_file(dir_ / "f", "a\nb");
  EXPECT_EQ(read_file_text(dir_ / "f").value(), std::optional<std::string>("a\nb"));
  // A FIFO or a directory at the path is an error, at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir");
  // The FIFO has no writer, so a blocking open would hang the test here; the directory opens but
  // fails the type check.
  for (const char* name : {"fifo", "dir"}) {
    const auto read = read_file_text(dir_ / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(fmt_core_error(read.error()), (dir_ / name).string() + ": not a regular file");
  }
}

}  // namespace
}  // namespace tess
