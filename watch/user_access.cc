/*
 * Judges access from stat results alone, without acting as the user. access_user gathers the group
 * ids; user_may_access resolves the path, requires search permission on each directory from the
 * parent up to the root, then checks the wanted bit on the path itself.
 */
#include "watch/user_access.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace tess {
namespace fs = std::filesystem;

namespace {

// The permission bits (of 7: read 4, write 2, search 1) that apply to the user.
unsigned bits_for(const AccessUser& user, const struct stat& info) {
  // The first class that matches decides alone: with mode 0077 the owner gets 0, though group and
  // others get 7.
  if (info.st_uid == user.uid) return (info.st_mode >> 6) & 7;
  if (std::ranges::find(user.groups, info.st_gid) != user.groups.end()) return (info.st_mode >> 3) & 7;
  return info.st_mode & 7;
}

bool allows(const AccessUser& user, const fs::path& path, unsigned wanted) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Using a directory's entries needs search too, so read 4 becomes 5 and write 2 becomes 3.
  if (S_ISDIR(info.st_mode) && wanted != 0) wanted |= 1;
  if (user.uid == 0) return true;
  return (bits_for(user, info) & wanted) == wanted;
}

}  // namespace

AccessUser access_user(const std::string& name, uint32_t uid, uint32_t gid) {
  AccessUser user{uid, {gid}};
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) {
    // The failed call left the needed number in count; if the retry fails too, only the primary
    // group remains.
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) return user;
  }
  for (int i = 0; i < count; ++i) {
    if (std::ranges::find(user.groups, groups[static_cast<size_t>(i)]) == user.groups.end()) {
      user.groups.push_back(groups[static_cast<size_t>(i)]);
    }
  }
  return user;
}

bool user_may_access(const AccessUser& user, const fs::path& path, AccessKind kind) {
  std::error_code error;
  // The real directories the kernel walks, links resolved.
  const fs::path real = fs::canonical(path, error);
  if (error) return false;
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (!allows(user, dir, 1)) return false;
    if (dir == dir.root_path() || dir.empty()) break;
  }
  // Indexed by AccessKind, so the order must stay Read, Write, Search.
  static constexpr unsigned kBits[] = {4, 2, 1};
  return allows(user, real, kBits[static_cast<int>(kind)]);
}

}  // namespace tess
