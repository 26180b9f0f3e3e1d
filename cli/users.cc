/*
 * Looks up users and their groups and fills UserInfo from them. The resolve functions start from a
 * name, resolve_user doing the lookup for the other two, while get_current_user reads the ids of
 * the running process. Platform is a parameter, so the Windows answers can be had on another
 * system.
 */
#include "cli/users.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/utf8.h"

namespace tess {

std::expected<UserInfo, std::string> resolve_user(const std::string& name, Platform platform) {
  Result<UserRecord> record = lookup_user(name, platform);
  if (!record) return std::unexpected(fmt_core_error(record.error()));
  return UserInfo{name, {record->gid}, record->uid, record->gid};
}

std::expected<UserInfo, std::string> resolve_user_with_groups(const std::string& name, Platform platform) {
  std::expected<UserInfo, std::string> user = resolve_user(name, platform);
  if (!user || platform == Platform::Windows) return user;
  // The list grows to the size the call asks for; past 65536 groups the
  // primary group alone is kept.
  std::vector<gid_t> groups;
  for (int count = 16; count <= 65536;) {
    groups.resize(static_cast<size_t>(count));
    const int asked = count;
    // The primary group is passed in so that the list includes it; when the list is too small the
    // call gives -1 and may put the size needed in count.
    if (::getgrouplist(name.c_str(), user->gid, groups.data(), &count) != -1) {
      user->groups.assign(groups.begin(), groups.begin() + count);
      break;
    }
    // Doubling makes sure the loop grows and ends even where count was not raised: 16, 32, 64 and
    // so on.
    count = std::max(count, asked * 2);
  }
  return user;
}

UserInfo get_current_user(Platform platform) {
  if (platform == Platform::Windows) {
    const char* name = std::getenv("USERNAME");
    bool usable = name != nullptr && is_valid_utf8(name);
    return UserInfo{usable ? name : "", {}, 0, 0};
  }
  UserInfo info;
  info.uid = geteuid();
  info.gid = getegid();
  info.name = user_name_of(info.uid).value_or("");
  // A size of 0 asks just for the number of groups.
  int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    if (count > 0) info.groups.assign(groups.begin(), groups.begin() + count);
  }
  return info;
}

std::string resolve_user_group(const std::string& name, Platform platform) {
  std::expected<UserInfo, std::string> user = resolve_user(name, platform);
  if (platform == Platform::Windows || !user) return name;
  return group_name_of(user->gid).value_or(name);
}

}  // namespace tess
