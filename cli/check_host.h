// What the check items ask of the operating system, behind one interface so
// that tests can answer otherwise: access of this process to directories, the
// volume of a path and whether anyone may create files on it, free space,
// and a user with its groups.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/users.h"
#include "core/disk.h"

namespace tess {

class CheckHost {
 public:
  virtual ~CheckHost() = default;
  // Whether this process may list the directory and enter it.
  virtual bool can_list(const std::filesystem::path& dir) const = 0;
  // Whether this process may create and remove files in the directory.
  virtual bool can_write(const std::filesystem::path& dir) const = 0;
  // Whether this process runs as root, whom the permission bits do not stop.
  virtual bool superuser() const = 0;
  // Why no user, root included, may create entries in the directory: its
  // file system is mounted read-only or is one of the kernel's; none when
  // nothing of the kind stands in the way.
  virtual std::optional<std::string> creation_refusal(const std::filesystem::path& dir) const = 0;
  virtual FileSystemKind filesystem(const std::filesystem::path& path) const = 0;
  virtual std::optional<uint64_t> free_bytes(const std::filesystem::path& path) const = 0;
  // The user with every group it belongs to; the error is the lookup's text.
  virtual std::expected<UserInfo, std::string> user(const std::string& name) const = 0;
};

// The running system, for the effective ids of this process.
const CheckHost& system_check_host();

}  // namespace tess
