/*
 * Checks user and group lookups against the user database of the machine running the tests, with
 * root as the account expected to exist and a made-up name as the unknown one. The Windows cases
 * pass Platform::Windows and so run on the same machine. One test takes its sample member from
 * /etc/group and skips when no listed member resolves.
 */
#include "cli/users.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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

// The name that fails in the test above succeeds here, since Windows users are known by name
// alone.
TEST(ResolveUser, WindowsKnowsEveryNameWithIdsZero) {
  auto user = resolve_user("no-such-user-tessaline", Platform::Windows);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->groups, std::vector<uint32_t>{0});
}

TEST(ResolveUserWithGroups, SupplementaryGroupsFromTheGroupDatabase) {
  auto root = resolve_user_with_groups("root");
  ASSERT_TRUE(root) << root.error();
  ASSERT_FALSE(root->groups.empty());
  EXPECT_EQ(root->groups[0], 0u);  // the primary group first
  EXPECT_FALSE(resolve_user_with_groups("no-such-user-tessaline"));
  EXPECT_EQ(resolve_user_with_groups("no-such-user-tessaline", Platform::Windows)->groups, std::vector<uint32_t>{0});

  // A member listed in /etc/group gets that group besides its primary one.
  std::ifstream groups("/etc/group");
  for (std::string line; std::getline(groups, line);) {
    // For audio:x:29:ann,bob the colons found are at 10 and 7, which gives the member ann and the
    // gid 29.
    const size_t last = line.rfind(':');
    const size_t third = line.rfind(':', last - 1);
    // Lines with no members end in the colon and are passed over.
    if (last == std::string::npos || third == std::string::npos || last + 1 == line.size()) continue;
    // Without a comma the length is huge and substr cuts it to the end of the line.
    const std::string member = line.substr(last + 1, line.find(',', last) - last - 1);
    auto user = resolve_user_with_groups(member);
    if (!user) continue;
    const uint32_t gid = static_cast<uint32_t>(std::stoul(line.substr(third + 1, last - third - 1)));
    EXPECT_NE(std::ranges::find(user->groups, gid), user->groups.end()) << line;
    // One member that resolves is enough.
    return;
  }
  GTEST_SKIP() << "no group here lists a member";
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
  // The byte 0xff occurs nowhere in valid UTF-8, so the name is dropped.
  setenv("USERNAME", "bad\xff", 1);
  EXPECT_EQ(get_current_user(Platform::Windows).name, "");
  unsetenv("USERNAME");
  UserInfo user = get_current_user(Platform::Windows);
  EXPECT_EQ(user.name, "");
  EXPECT_TRUE(user.groups.empty());
}

}  // namespace
}  // namespace tess
