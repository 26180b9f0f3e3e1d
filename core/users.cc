/*
 * Resolves user and group names to numeric ids through the reentrant system database calls. Both
 * lookups share one retry loop that reports a missing entry as ENOENT, which they turn into a
 * configuration error, while other failures become I/O errors.
 */
#include "core/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tess {
namespace {

// Runs a getpwnam_r-style lookup with a growing buffer; gives the errno of a
// failed lookup, 0 for a found entry, ENOENT for none.
template <typename Entry, typename Lookup>
int lookup_entry(const std::string& name, Entry& entry, std::vector<char>& buffer,
                 Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry's strings did not fit. The buffer doubles from 1024 bytes up to 1
    // MiB; ERANGE at that size is returned like other failures, which keeps the loop finite.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return error;
    // A missing entry can come back as success with a null result, so the error code alone does
    // not tell.
    return found != nullptr ? 0 : ENOENT;
  }
}

}  // namespace

Result<UserRecord> lookup_user(const std::string& name, Platform platform) {
  if (platform == Platform::Windows) return UserRecord{name, 0, 0};
  passwd entry{};
  std::vector<char> buffer;
  const int error = lookup_entry(name, entry, buffer, ::getpwnam_r);
  if (error == ENOENT) {
    return std::unexpected(CoreError::configuration("user " + name + " does not exist"));
  }
  if (error != 0) {
    return std::unexpected(CoreError::io_message(
        "user " + name, "cannot read the user database: " + os_error_text(error)));
  }
  // pw_name points into `buffer`, so the name must be copied into the record before the buffer is
  // destroyed.
  return UserRecord{entry.pw_name, static_cast<uint32_t>(entry.pw_uid),
                    static_cast<uint32_t>(entry.pw_gid)};
}

Result<uint32_t> lookup_group(const std::string& name) {
  group entry{};
  std::vector<char> buffer;
  const int error = lookup_entry(name, entry, buffer, ::getgrnam_r);
  if (error == ENOENT) {
    return std::unexpected(CoreError::configuration("group " + name + " does not exist"));
  }
  if (error != 0) {
    return std::unexpected(CoreError::io_message(
        "group " + name, "cannot read the group database: " + os_error_text(error)));
  }
  return static_cast<uint32_t>(entry.gr_gid);
}

}  // namespace tess
