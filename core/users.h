// The system's user and group databases, as far as handing directories to a
// service user needs them.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/platform.h"

namespace tess {

struct UserRecord {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;  // the user's primary group
};

// Looks a user up by name. On Windows, which has no numeric ids to look up,
// the record holds the name with ids 0 and never fails.
Result<UserRecord> lookup_user(const std::string& name, Platform platform = kBuildPlatform);

// The numeric id of a group named in the configuration.
Result<uint32_t> lookup_group(const std::string& name);

}  // namespace tess
