#include "core/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tess {
namespace {

// Runs a getpwnam_r-style lookup (by name or by id) with a growing buffer;
// gives the errno of a failed lookup, 0 for a found entry, ENOENT for none.
template <typename Key, typename Entry, typename Lookup>
int lookup_entry(Key key, Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return error;
    return found != nullptr ? 0 : ENOENT;
  }
}

// The failure of a lookup in the user or group database; `what` is "user" or "group".
CoreError lookup_failure(const std::string& what, const std::string& name, int error) {
  if (error == ENOENT) return CoreError::configuration(what + " " + name + " does not exist");
  return CoreError::io_message(what + " " + name,
                               "cannot read the " + what + " database: " + os_error_text(error));
}

}  // namespace

Result<UserRecord> lookup_user(const std::string& name, Platform platform) {
  if (platform == Platform::Windows) return UserRecord{name, 0, 0};
  passwd entry{};
  std::vector<char> buffer;
  const int error = lookup_entry(name.c_str(), entry, buffer, ::getpwnam_r);
  if (error != 0) return std::unexpected(lookup_failure("user", name, error));
  return UserRecord{entry.pw_name, static_cast<uint32_t>(entry.pw_uid),
                    static_cast<uint32_t>(entry.pw_gid)};
}

Result<uint32_t> lookup_group(const std::string& name) {
  group entry{};
  std::vector<char> buffer;
  const int error = lookup_entry(name.c_str(), entry, buffer, ::getgrnam_r);
  if (error != 0) return std::unexpected(lookup_failure("group", name, error));
  return static_cast<uint32_t>(entry.gr_gid);
}

std::optional<std::string> user_name_of(uint32_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  if (lookup_entry(static_cast<uid_t>(uid), entry, buffer, ::getpwuid_r) != 0) return std::nullopt;
  return std::string(entry.pw_name);
}

std::optional<std::string> group_name_of(uint32_t gid) {
  group entry{};
  std::vector<char> buffer;
  if (lookup_entry(static_cast<gid_t>(gid), entry, buffer, ::getgrgid_r) != 0) return std::nullopt;
  return std::string(entry.gr_name);
}

}  // namespace tess
