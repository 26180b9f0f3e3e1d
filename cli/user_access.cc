/*
 * Decides from permission bits whether a user can reach and use a path. user_may_access resolves
 * links, asks for search on each directory above the target, then for the wanted access on the
 * target; mode_grants judges these steps.
 */
#include "cli/user_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace tess {
namespace fs = std::filesystem;

namespace {

bool allows(const UserInfo& user, const fs::path& path, uint32_t wanted) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // A directory needs search besides: read 4 becomes 5, write 2 becomes 3.
  if (S_ISDIR(info.st_mode) && wanted != 0) wanted |= 1;
  return mode_grants(user, info.st_uid, info.st_gid, info.st_mode, wanted);
}

}  // namespace

bool mode_grants(const UserInfo& user, uint32_t owner, uint32_t group, uint32_t mode, uint32_t wanted) {
  if (user.uid == 0) return true;
  // Only one class of bits decides, so mode 0044 gives an owner other than root nothing.
  uint32_t bits = mode & 7;
  if (owner == user.uid) {
    bits = (mode >> 6) & 7;
  } else if (group == user.gid || std::ranges::find(user.groups, group) != user.groups.end()) {
    bits = (mode >> 3) & 7;
  }
  return (bits & wanted) == wanted;
}

bool user_may_access(const UserInfo& user, const fs::path& path, AccessKind kind) {
  std::error_code error;
  // The real directories the kernel walks, links resolved.
  const fs::path real = fs::canonical(path, error);
  if (error) return false;
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (!allows(user, dir, 1)) return false;
    // The root is its own parent, so the walk must stop here.
    if (dir == dir.root_path() || dir.empty()) break;
  }
  // Indexed by AccessKind, so the order must match its values.
  static constexpr uint32_t kBits[] = {4, 2, 1};
  return allows(user, real, kBits[static_cast<int>(kind)]);
}

}  // namespace tess
