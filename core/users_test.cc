/*
 * Runs against the machine's real user and group databases, so it needs a user and a group named
 * root, both with id 0.
 */
#include "core/users.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Users, LookupsByName) {
  const auto root = lookup_user("root");
  ASSERT_TRUE(root) << fmt_core_error(root.error());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(lookup_group("root").value(), 0u);

  // The name must not exist on the machine; its absence has to surface as a configuration error,
  // not as a failed read of the database.
  const auto user = lookup_user("no-such-user-tessaline");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind, ErrorKind::Configuration);
  EXPECT_EQ(fmt_core_error(user.error()), "configuration: user no-such-user-tessaline does not exist");
  const auto group = lookup_group("no-such-group-tessaline");
  ASSERT_FALSE(group);
  EXPECT_EQ(fmt_core_error(group.error()), "configuration: group no-such-group-tessaline does not exist");
}

TEST(Users, NamesOfIds) {
  EXPECT_EQ(user_name_of(0), "root");
  EXPECT_EQ(group_name_of(0), "root");
  EXPECT_EQ(user_name_of(4000000000u), std::nullopt);
  EXPECT_EQ(group_name_of(4000000000u), std::nullopt);
}

}  // namespace
}  // namespace tess
