#include "core/walk.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace tess {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tess-walk-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config_.root = root_;
    config_.cache_dir = root_ / "tessaline";
    config_.state_dir = root_ / "state";
    config_.exclude = {"private/**"};
  }
  void TearDown() override { fs::remove_all(root_); }

  void file(const std::string& relative, const std::string& content = "x") const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  std::map<std::string, FileStat> walk(const fs::path& dir, std::string_view prefix) const {
    const SourceFilter filter = build_source_filter(config_);
    std::map<std::string, FileStat> seen;
    visit_images_below(filter, dir, prefix, [&](const SourceKey& key, const FileStat& stat) {
      EXPECT_TRUE(seen.emplace(key.text(), stat).second) << key.text();
    });
    return seen;
  }

  fs::path root_;
  Config config_;
};

std::vector<std::string> keys_of(const std::map<std::string, FileStat>& seen) {
  std::vector<std::string> keys;
  for (const auto& [key, stat] : seen) keys.push_back(key);
  return keys;
}

TEST_F(WalkTest, VisitsTheSiteImages) {
  file("a.jpg", "12345");
  file("sub/deeper/b.PNG");
  file("sub/notes.txt");
  file("CON.jpg");
  file("a\xff.jpg");
  file(".hidden/c.jpg");
  file("sub/.d.jpg");
  file("tessaline/a.jpg");
  file("state/s.jpg");
  file("private/p.jpg");
  file("target/t.gif", "1234567");
  fs::create_symlink(root_ / "target" / "t.gif", root_ / "link.gif");
  fs::create_directory_symlink(root_ / "target", root_ / "dirlink");
  fs::create_symlink(root_ / "nowhere.jpg", root_ / "dangling.jpg");
  const auto seen = walk(root_, "");
  EXPECT_EQ(keys_of(seen), (std::vector<std::string>{"a.jpg", "link.gif", "sub/deeper/b.PNG",
                                                     "target/t.gif"}));
  EXPECT_EQ(seen.at("a.jpg").size, 5u);
  EXPECT_EQ(seen.at("link.gif"), seen.at("target/t.gif"));  // the identity of the target
}

TEST_F(WalkTest, PrefixNamesKeysBelowASubdirectory) {
  file("new/dir/x.jpg");
  EXPECT_EQ(keys_of(walk(root_ / "new", "new")), (std::vector<std::string>{"new/dir/x.jpg"}));
}

TEST_F(WalkTest, MissingDirectoryVisitsNothing) {
  EXPECT_TRUE(walk(root_ / "gone", "gone").empty());
}

TEST_F(WalkTest, DeepTree) {
  std::string relative;
  for (int i = 0; i < 300; ++i) relative += "d/";
  file(relative + "deep.jpg");
  EXPECT_EQ(keys_of(walk(root_, "")), (std::vector<std::string>{relative + "deep.jpg"}));
}

}  // namespace
}  // namespace tess
