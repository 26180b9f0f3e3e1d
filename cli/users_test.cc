#include "cli/users.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(ResolveUser, RootExists) {
  auto user = resolve_user("root");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->name, "root");
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->gid, 0u);
  EXPECT_EQ(user->groups, std::vector<uint32_t>{0});
}

TEST(ResolveUser, UnknownNameFails) {
  auto user = resolve_user("no-such-user-tessaline");
  ASSERT_FALSE(user);
  EXPECT_NE(user.error().find("no-such-user-tessaline"), std::string::npos);
}

TEST(ResolveUser, WindowsKnowsEveryNameWithIdsZero) {
  auto user = resolve_user("no-such-user-tessaline", Platform::Windows);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->groups, std::vector<uint32_t>{0});
}

TEST(ResolveUserGroup, PrimaryGroupNameOrTheNameItself) {
  EXPECT_EQ(resolve_user_group("root"), "root");
  EXPECT_EQ(resolve_user_group("no-such-user-tessaline"), "no-such-user-tessaline");
  EXPECT_EQ(resolve_user_group("root", Platform::Windows), "root");
}

TEST(GetCurrentUser, IsThisProcessUser) {
  UserInfo user = get_current_user();
  EXPECT_EQ(user.uid, geteuid());
  EXPECT_FALSE(user.name.empty());
}

TEST(GetCurrentUser, WindowsReadsUsername) {
  setenv("USERNAME", "builder", 1);
  EXPECT_EQ(get_current_user(Platform::Windows).name, "builder");
  setenv("USERNAME", "bad\xff", 1);
  EXPECT_EQ(get_current_user(Platform::Windows).name, "");
  unsetenv("USERNAME");
  UserInfo user = get_current_user(Platform::Windows);
  EXPECT_EQ(user.name, "");
  EXPECT_TRUE(user.groups.empty());
}

}  // namespace
}  // namespace tess
