#include "service/service_paths.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// `absolute` ("/etc/...") placed below the root.
fs::path below(const fs::path& root, const char* absolute) { return root / (absolute + 1); }

}  // namespace

fs::path ServicePaths::systemd_unit() const {
  return below(root, "/etc/systemd/system/tessaline-watch.service");
}

std::vector<fs::path> ServicePaths::package_units() const {
  return {below(root, "/usr/lib/systemd/system/tessaline-watch.service"),
          below(root, "/lib/systemd/system/tessaline-watch.service")};
}

fs::path ServicePaths::systemd_runtime() const { return below(root, "/run/systemd/system"); }

fs::path ServicePaths::rcd_script() const { return below(root, "/usr/local/etc/rc.d/tessaline_watch"); }

fs::path ServicePaths::rc_subr() const { return below(root, "/etc/rc.subr"); }

}  // namespace tess
