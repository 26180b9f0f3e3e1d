// Users and groups as the service installation, the unit texts and prepare
// see them. On Windows a user is known by name alone (ids 0); elsewhere the
// system's user database is asked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/users.h"
#include "core/platform.h"

namespace tess {

struct UserInfo {
  std::string name;
  std::vector<uint32_t> groups;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The user's ids under the name asked for, with the primary group as its only
// group; the error is the lookup's display text.
std::expected<UserInfo, std::string> resolve_user(const std::string& name,
                                                  Platform platform = kBuildPlatform);

// The same with every group the group database lists the user in; on Windows
// the name alone.
std::expected<UserInfo, std::string> resolve_user_with_groups(const std::string& name,
                                                              Platform platform = kBuildPlatform);

// The user running the program; an unknown one gives the empty name.
UserInfo get_current_user(Platform platform = kBuildPlatform);

// The group to name beside the user in a unit: the name of the user's primary
// group, or the user name itself when that cannot be found (always on Windows).
std::string resolve_user_group(const std::string& name, Platform platform = kBuildPlatform);

}  // namespace tess
