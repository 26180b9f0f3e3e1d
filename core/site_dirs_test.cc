/*
 * Runs prepare_site_directories on a scratch tree and compares the returned lists with what is
 * really on disk. The fixture puts the state directory under the state base and the cache under an
 * existing web root, so the default run covers both the plan and the separate step for outside
 * directories. Tests that change owners need root and are skipped otherwise; the rest pass no
 * user, use a dry run or fail at the user lookup.
 */
#include "core/site_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

constexpr uint32_t kNobody = 65534;  // nobody:nogroup

class SiteDirsTest : public ::testing::Test {
 protected:
  // Only `www` exists at the start. That makes the cache directory's parent present, while the
  // base, the site directory and the state directory are still missing.
  void SetUp() override {
    fs::create_directories(dir_ / "www");
    dirs_.state_base = dir_ / "base";
    config_.site = "s";
    config_.root = dir_ / "www";
    config_.cache_dir = dir_ / "www" / "tessaline";
    config_.state_dir = dir_ / "base" / "s" / "state";
  }

  // Uses lstat so that a link would be reported as itself and not as its target.
  static struct stat lstat_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }

  test::TempDir dir_{"site-dirs"};
  PlatformDirs dirs_;
  Config config_;
};

TEST_F(SiteDirsTest, DefaultLayoutForAUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  const auto prepared = prepare_site_directories(config_, dirs_, "nobody", false);
  ASSERT_TRUE(prepared) << fmt_core_error(prepared.error());
  const fs::path site = dir_ / "base" / "s";
  // Parents come before children, and the cache is last because it lies outside the site
  // directory. The base is in the created list but missing from the handed-over one.
  EXPECT_EQ(prepared->created, (Paths{dir_ / "base", site, config_.state_dir, config_.cache_dir}));
  EXPECT_EQ(prepared->handed_over, (Paths{site, config_.state_dir, config_.cache_dir}));

  struct Expect {
    fs::path path;
    mode_t mode;
    uint32_t uid;
  };
  // The base stays with root at 0755. The cache keeps a plain 0755 because no group is configured,
  // so no setgid bit is added.
  for (const Expect& e : {Expect{dir_ / "base", 0755, 0}, Expect{site, 02770, kNobody},
                          Expect{config_.state_dir, 02770, kNobody},
                          Expect{config_.cache_dir, 0755, kNobody}}) {
    const struct stat info = lstat_of(e.path);
    EXPECT_EQ(info.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(info.st_uid, e.uid) << e.path;
    if (e.uid == kNobody) {
      EXPECT_EQ(info.st_gid, kNobody) << e.path;
    }
  }

  // A second run creates nothing and hands the plan paths over again; an
  // existing cache directory outside the site directory is not listed.
  const auto again = prepare_site_directories(config_, dirs_, "nobody", false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created.empty());
  EXPECT_EQ(again->handed_over, (Paths{site, config_.state_dir}));
}

// The group and dir_mode settings reach the cache tree alone: 0750 turns into 02750 with the
// configured group, while the owner is still the user.
TEST_F(SiteDirsTest, ConfiguredGroupAndModesOnTheCacheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  constexpr uint32_t kDaemon = 1;  // a group other than the user's own
  config_.group = "daemon";
  config_.dir_mode = 0750;
  ASSERT_TRUE(prepare_site_directories(config_, dirs_, "nobody", false));
  const struct stat info = lstat_of(config_.cache_dir);
  EXPECT_EQ(info.st_mode & 07777, 02750u);
  EXPECT_EQ(info.st_gid, kDaemon);
  EXPECT_EQ(info.st_uid, kNobody);
  // The state directory keeps the user's group.
  EXPECT_EQ(lstat_of(config_.state_dir).st_gid, kNobody);
}

// The link sits exactly where the state directory belongs and points to a real directory. It
// counts as existing, so nothing is created there and the hand-over has to refuse it.
TEST_F(SiteDirsTest, PlantedLinkIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  fs::create_directories(dir_ / "base" / "s");
  fs::create_directory_symlink(victim, config_.state_dir);
  const auto prepared = prepare_site_directories(config_, dirs_, "nobody", false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().path, config_.state_dir.string());
  EXPECT_EQ(fmt_core_error(prepared.error()),
            config_.state_dir.string() + ": is a symbolic link; refusing to hand it over");
  // The target must still belong to root, which shows that the refusal came before any change of
  // owner.
  EXPECT_EQ(lstat_of(victim).st_uid, 0u);
}

TEST_F(SiteDirsTest, WithoutUserNothingIsHandedOver) {
  const auto prepared = prepare_site_directories(config_, dirs_, std::nullopt, false);
  ASSERT_TRUE(prepared);
  // Four directories: base, site, state and cache.
  EXPECT_EQ(prepared->created.size(), 4u);
  EXPECT_TRUE(prepared->handed_over.empty());
  EXPECT_EQ(lstat_of(config_.state_dir).st_mode & 07777, 02770u);
}

// Needs no root, since the user is looked up but no owner is changed. The lists have the lengths
// of a real run: four created, and three handed over because the base is left out.
TEST_F(SiteDirsTest, DryRunChangesNothing) {
  const auto prepared = prepare_site_directories(config_, dirs_, "nobody", true);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->created.size(), 4u);
  EXPECT_EQ(prepared->handed_over.size(), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_FALSE(fs::exists(config_.cache_dir));
}

// Nothing lies inside the site directory here, so neither it nor the base is made. The state
// directory is created with its missing parents, but the list names just the directory asked for.
TEST_F(SiteDirsTest, StateDirOutsideTheSiteDirectory) {
  config_.state_dir = dir_ / "elsewhere" / "deep" / "state";
  config_.cache_dir = dir_ / "missing-parent" / "cache";
  const auto prepared = prepare_site_directories(config_, dirs_, std::nullopt, false);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->created, (Paths{config_.state_dir}));
  EXPECT_TRUE(fs::is_directory(config_.state_dir));
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_FALSE(fs::exists(config_.cache_dir));  // its parent does not exist
}

// The state directory is elsewhere, as in the test above, yet Always brings the base and the site
// directory back into the plan ahead of it.
TEST_F(SiteDirsTest, SiteDirectoryAlwaysMadeWhenAsked) {
  config_.state_dir = dir_ / "elsewhere" / "state";
  const auto prepared =
      prepare_site_directories(config_, dirs_, std::nullopt, false, SiteDirectory::Always);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->created,
            (Paths{dir_ / "base", dir_ / "base" / "s", config_.state_dir, config_.cache_dir}));
  EXPECT_EQ(lstat_of(dir_ / "base" / "s").st_mode & 07777, 02770u);
}

// The lookup fails before the plan is built, so the base must not appear.
TEST_F(SiteDirsTest, UnknownUserIsAnError) {
  const auto prepared =
      prepare_site_directories(config_, dirs_, "no-such-user-tessaline", false);
  ASSERT_FALSE(prepared);
  EXPECT_FALSE(fs::exists(dir_ / "base"));
}

}  // namespace
}  // namespace tess
