/*
 * Checks the directory functions against a real file system, in the fresh temporary directory that
 * the fixture gives each test. Several tests put a link beside the real directory and then look at
 * the link's target, to show that the call did not reach through it.
 */
#include "core/files/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files/test_fixture.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST_F(FilesTest, RemoveEmptyDirRemovesOnlyAnEmptyRealDirectory) {
  fs::create_directories(dir_ / "full/sub");
  fs::create_directory(dir_ / "empty");
  fs::create_directory_symlink(dir_ / "empty", dir_ / "link");
  EXPECT_FALSE(remove_empty_dir(dir_ / "full"));
  // The link leads to an empty directory, yet rmdir refuses the link itself; the removal of
  // "empty" two lines below shows that its target was still there.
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

  // Owner and group are given back as they were read, so this works without root; only the mode
  // changes.
  EXPECT_TRUE(set_directory_ownership(dir_ / "dir", {owner->uid, owner->gid, 0700}));
  EXPECT_EQ(directory_ownership(dir_ / "dir")->mode, 0700u);
  // The different mode, 0750, would show on "dir" if the link were followed.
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
  // A second removal finds nothing, which is false and not an error.
  EXPECT_EQ(remove_tree(tree).value(), false);
}

TEST_F(FilesTest, CreateDirsMakesMissingLevelsWithModeAndGroup) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep, DirOptions{65534u, 0660, 02770}));
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat info{};
    ASSERT_EQ(::stat(level.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The exact bits are expected whatever the umask, since the mode is set by fchmod after mkdir.
    EXPECT_EQ(info.st_mode & 07777, 02770u) << level;
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  struct stat top{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &top), 0);
  EXPECT_NE(top.st_mode & 07777, 02770u);  // the existing parent is left alone
  // The first stat in create_dirs finds the directory and returns, so the default mode 0755 is not
  // applied to it.
  ASSERT_TRUE(create_dirs(deep, DirOptions{}));  // an existing directory is fine
}

TEST_F(FilesTest, CreateDirsUnderAFileFails) {
  test::write_file(dir_ / "file", "x");
  const auto status = create_dirs(dir_ / "file" / "sub", DirOptions{});
  ASSERT_FALSE(status);
  // The walk stops at "file", which exists, so "sub" is the one level to make; its mkdir fails and
  // the error names it.
  EXPECT_EQ(status.error().path, (dir_ / "file" / "sub").string());
}

}  // namespace
}  // namespace tess
