#include "cli/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tess {
namespace {

// Calls one of the reentrant database readers with a buffer that grows until
// the record fits; gives the errno-style result of the last call.
template <typename Lookup>
int with_buffer(std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    int rc = lookup(buffer.data(), buffer.size());
    if (rc != ERANGE || buffer.size() >= (1u << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> group_name(uint32_t gid) {
  std::vector<char> buffer;
  group entry{};
  group* found = nullptr;
  int rc = with_buffer(buffer, [&](char* data, size_t size) {
    return getgrgid_r(gid, &entry, data, size, &found);
  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

}  // namespace

std::expected<UserInfo, std::string> resolve_user(const std::string& name, Platform platform) {
  Result<UserRecord> record = lookup_user(name, platform);
  if (!record) return std::unexpected(fmt_core_error(record.error()));
  return UserInfo{name, {record->gid}, record->uid, record->gid};
}

UserInfo get_current_user(Platform platform) {
  if (platform == Platform::Windows) {
    const char* name = std::getenv("USERNAME");
    return UserInfo{name != nullptr ? name : "", {}, 0, 0};
  }
  UserInfo info;
  info.uid = geteuid();
  info.gid = getegid();
  std::vector<char> buffer;
  passwd entry{};
  passwd* found = nullptr;
  with_buffer(buffer, [&](char* data, size_t size) {
    return getpwuid_r(info.uid, &entry, data, size, &found);
  });
  if (found != nullptr) info.name = found->pw_name;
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
  return group_name(user->gid).value_or(name);
}

}  // namespace tess
