/*
 * Answers CheckHost on a running Linux system. Access is asked through faccessat with the
 * effective ids, while refusal_of looks at the mount flags and the type of the volume. The
 * remaining answers are passed on from the disk and user helpers. SystemCheckHost has no fields,
 * so a single shared instance serves callers.
 */
#include "cli/check_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tess {
namespace {

// Without AT_EACCESS the real ids would be tested. A failure of the call, such as a missing path,
// counts as no access.
bool may_access(const std::filesystem::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The kernel's own file systems: they show its objects, and a directory made
// there is refused or means something else (a cgroup).
constexpr std::array<uint64_t, 10> kKernelMagics = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, SECURITYFS_MAGIC,    DEBUGFS_MAGIC,
    TRACEFS_MAGIC,    PSTOREFS_MAGIC, BPF_FS_MAGIC,       CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
};

// A failed statvfs or statfs is taken as no obstacle, so a missing directory gives none.
std::optional<std::string> refusal_of(const std::filesystem::path& dir) {
  struct statvfs mount {};
  if (::statvfs(dir.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) {
    return "read-only file system";
  }
  struct statfs volume {};
  // The cast compares 32 bits, so a magic with its top bit set still matches where f_type is a
  // signed 32-bit type.
  const bool kernel = ::statfs(dir.c_str(), &volume) == 0 &&
                      std::ranges::find(kKernelMagics, static_cast<uint32_t>(volume.f_type)) !=
                          kKernelMagics.end();
  if (kernel) return "kernel file system";
  return std::nullopt;
}

class SystemCheckHost final : public CheckHost {
 public:
  bool can_list(const std::filesystem::path& dir) const override { return may_access(dir, R_OK | X_OK); }
  bool can_write(const std::filesystem::path& dir) const override { return may_access(dir, W_OK | X_OK); }
  bool superuser() const override { return ::geteuid() == 0; }
  std::optional<std::string> creation_refusal(const std::filesystem::path& dir) const override {
    return refusal_of(dir);
  }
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
  // Built on the first call and alive until exit, so the reference may be kept.
  static const SystemCheckHost host;
  return host;
}

}  // namespace tess
