/*
 * Tests that identity, place and bytes follow the open descriptor and not the name. Each test has
 * a file inside root_ and one beside it, then uses links, rewrites in place or the hook to make
 * name and descriptor disagree.
 */
#include "core/files/original_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files/test_fixture.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

class OpenFileTest : public FilesTest {
 protected:
  void SetUp() override {
    test::write_file(root_ / "a.jpg", "inside");
    test::write_file(dir_ / "outside.jpg", "outside");
  }
  // The hook is shared by the whole process; left set, it would run in later tests with references
  // to locals that are gone.
  void TearDown() override { set_before_open_hook(nullptr); }

  // The base class is built first, so dir_ is ready when this is initialised.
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
  // The name lies inside root_ but the file behind it does not, and the file decides.
  EXPECT_EQ(opened_file_inside(*linked, root_).value(), false);

  fs::create_symlink(root_ / "a.jpg", root_ / "inner.jpg");
  // A link as such is no reason to refuse: this one stays inside.
  EXPECT_EQ(opened_file_inside(*open_regular_file(root_ / "inner.jpg"), root_).value(), true);

  const auto dir = open_regular_file(root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "not a regular file");
  ASSERT_EQ(::mkfifo((root_ / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(open_regular_file(root_ / "fifo.jpg"));  // refused, without waiting for a writer
  EXPECT_FALSE(open_regular_file(root_ / "missing.jpg"));
}

TEST_F(OpenFileTest, TheReadTakesTheWholeFileAsItIsWhenReadWhateverItsSizeAtTheOpen) {
  struct Case {
    std::string at_open;
    std::string when_read;
  };
  // Empty, grown, unchanged, grown past several doublings, and shrunk, where the read ends after 2
  // bytes though 6 were there at the open. The last case goes through rooms of 200001, 400002 and
  // 800004 bytes for its 500000.
  const Case cases[] = {
      {"", ""},
      {"", "grown"},
      {"inside", "inside"},
      {"inside", "inside, and then much more than twice its size at the open"},
      {"inside", "in"},
      {std::string(200000, 'a'), std::string(200000, 'a') + std::string(300000, 'b')},
  };
  for (const Case& c : cases) {
    test::write_file(root_ / "b.jpg", c.at_open);
    auto file = open_regular_file(root_ / "b.jpg");
    ASSERT_TRUE(file);
    test::write_file(root_ / "b.jpg", c.when_read);  // the same file, rewritten in place
    EXPECT_EQ(read_open_file(*file, root_ / "b.jpg").value(), LargeString(c.when_read))
        << c.when_read;
  }
}

TEST_F(OpenFileTest, ALinkSwitchedJustBeforeTheOpenIsSeenOnTheDescriptor) {
  fs::create_symlink(root_ / "a.jpg", root_ / "link.jpg");
  // This runs inside open_regular_file, just before its open, so the switch comes after any check
  // the caller could have made by name.
  set_before_open_hook([&](const fs::path&) {
    fs::remove(root_ / "link.jpg");
    fs::create_symlink(dir_ / "outside.jpg", root_ / "link.jpg");
  });
  auto file = open_regular_file(root_ / "link.jpg");
  // The open itself succeeds, since links are followed; the place of the file is what gives the
  // switch away.
  ASSERT_TRUE(file);
  EXPECT_EQ(opened_file_inside(*file, root_).value(), false);
}

}  // namespace
}  // namespace tess
