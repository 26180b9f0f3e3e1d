// Whether a user may read or write a path, decided as the kernel decides it
// from the permission bits: the user's uid and groups against the owner, the
// group and the mode of the path and of every directory above it (each must
// let the user search it). Access control lists are not read, so a grant
// given only by an ACL is not seen. Root may do everything.
#pragma once

#include <cstdint>
#include <filesystem>

#include "cli/users.h"

namespace tess {

// Whether the mode bits give the user all of `wanted` (4 read, 2 write,
// 1 search) on a file of that owner and group; the superuser passes.
bool mode_grants(const UserInfo& user, uint32_t owner, uint32_t group, uint32_t mode, uint32_t wanted);

enum class AccessKind : uint8_t {
  Read,    // a file's bytes, or a directory's listing and its entries
  Write,   // a file's bytes, or a directory's entries
  Search,  // a directory: entered, its entries reached by name
};

// False when the path does not exist or any directory on the way to it
// cannot be searched by the user.
bool user_may_access(const UserInfo& user, const std::filesystem::path& path, AccessKind kind);

}  // namespace tess
