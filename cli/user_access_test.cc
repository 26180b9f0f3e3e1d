#include "cli/user_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Files owned by one uid and gid, judged for the owner, a member of the
// group and anybody else. As root the tree is given to ids of its own, since
// root itself may do everything.
class UserAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = ::geteuid() == 0 ? 4242 : ::geteuid();
    group_ = ::geteuid() == 0 ? 4343 : ::getegid();
    fs::permissions(dir_.path(), fs::perms(0755));
    make(dir_ / "open", 0755, true);
    make(dir_ / "open/owner-only", 0600, false);
    make(dir_ / "open/group-read", 0640, false);
    make(dir_ / "open/world-read", 0644, false);
    make(dir_ / "open/group-dir", 0770, true);
    make(dir_ / "closed", 0700, true);
    make(dir_ / "closed/world-read", 0644, false);
  }

  void make(const fs::path& path, mode_t mode, bool directory) {
    if (directory) {
      fs::create_directory(path);
    } else {
      test::write_file(path, "x");
    }
    ASSERT_EQ(::chown(path.c_str(), owner_, group_), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  test::TempDir dir_{"access"};
  uint32_t owner_ = 0, group_ = 0;
};

TEST(ModeGrants, OwnerGroupOrOther) {
  const UserInfo web{"web", {4300}, 4200, 4201};
  const struct {
    uint32_t owner, group, mode, wanted;
    bool granted;
  } cases[] = {
      {4200, 0, 0400, 4, true},   {4200, 0, 0044, 4, false},  // the owner's bits only
      {0, 4201, 0040, 4, true},   {0, 4300, 0050, 5, true},    // primary or other group
      {0, 4300, 0404, 4, false},  {0, 0, 0004, 4, true},       // group bits decide for a member
      {0, 0, 0640, 4, false},     {0, 0, 0001, 1, true},       // other
      {0, 0, 0004, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_grants(web, c.owner, c.group, c.mode, c.wanted), c.granted)
        << c.owner << " " << c.group << " " << std::oct << c.mode << " " << c.wanted;
  }
  EXPECT_TRUE(mode_grants(UserInfo{"root", {}, 0, 0}, 1, 1, 0, 4));
}

TEST_F(UserAccessTest, DecidedFromOwnerGroupAndModes) {
  const UserInfo owner{"owner", {}, owner_, 7};
  const UserInfo member{"member", {7, group_}, owner_ + 1, 7};
  const UserInfo other{"other", {7}, owner_ + 1, 7};
  struct Case {
    const char* path;
    AccessKind kind;
    bool owner, member, other;
  };
  const Case cases[] = {
      {"open/owner-only", AccessKind::Read, true, false, false},
      {"open/owner-only", AccessKind::Write, true, false, false},
      {"open/group-read", AccessKind::Read, true, true, false},
      {"open/group-read", AccessKind::Write, true, false, false},
      {"open/world-read", AccessKind::Read, true, true, true},
      {"open/group-dir", AccessKind::Write, true, true, false},
      {"open", AccessKind::Write, true, false, false},
      {"open", AccessKind::Search, true, true, true},
      // A directory on the way that cannot be searched hides what is below.
      {"closed/world-read", AccessKind::Read, true, false, false},
      {"open/missing", AccessKind::Read, false, false, false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / c.path;
    EXPECT_EQ(user_may_access(owner, path, c.kind), c.owner) << c.path;
    EXPECT_EQ(user_may_access(member, path, c.kind), c.member) << c.path;
    EXPECT_EQ(user_may_access(other, path, c.kind), c.other) << c.path;
  }
  EXPECT_TRUE(user_may_access(UserInfo{"root", {}, 0, 0}, dir_ / "closed/world-read", AccessKind::Write));
}

}  // namespace
}  // namespace tess
