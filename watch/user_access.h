// Whether a user may read or write a path, decided as the kernel decides it
// from the permission bits: the user's uid and groups against the owner, the
// group and the mode of the path and of every directory above it (each must
// let the user search it). Access control lists are not read, so a grant
// given only by an ACL is not seen. Root may do everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tess {

struct AccessUser {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;  // the primary group and the supplementary ones
};

// The user's groups from the group database (primary group included).
AccessUser access_user(const std::string& name, uint32_t uid, uint32_t gid);

enum class AccessKind : uint8_t {
  Read,    // a file's bytes, or a directory's listing and its entries
  Write,   // a file's bytes, or a directory's entries
  Search,  // a directory: entered, its entries reached by name
};

// False when the path does not exist or any directory on the way to it
// cannot be searched by the user.
bool user_may_access(const AccessUser& user, const std::filesystem::path& path, AccessKind kind);

}  // namespace tess
