#include "cli/check_host.h"

#include <fcntl.h>
#include <unistd.h>

namespace tess {
namespace {

bool may_access(const std::filesystem::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

class SystemCheckHost final : public CheckHost {
 public:
  bool can_list(const std::filesystem::path& dir) const override { return may_access(dir, R_OK | X_OK); }
  bool can_write(const std::filesystem::path& dir) const override { return may_access(dir, W_OK | X_OK); }
  FileSystemKind filesystem(const std::filesystem::path& path) const override {
    return probe_filesystem(path);
  }
  std::optional<uint64_t> free_bytes(const std::filesystem::path& path) const override {
    return query_free_bytes(path);
  }
  std::expected<UserInfo, std::string> user(const std::string& name) const override {
    return resolve_user_with_groups(name);
  }
};

}  // namespace

const CheckHost& system_check_host() {
  static const SystemCheckHost host;
  return host;
}

}  // namespace tess
