// The fixed places of the init systems that the service installation reads
// and writes, all below one root: "/" on a host, a temporary directory in
// tests, so that a real install and uninstall can run there.
#pragma once

#include <filesystem>
#include <vector>

namespace tess {

struct ServicePaths {
  std::filesystem::path root = "/";

  // The unit that service install writes.
  std::filesystem::path systemd_unit() const;
  // The units a distribution package installs, in the order they are probed.
  std::vector<std::filesystem::path> package_units() const;
  // Present when systemd is the running init system.
  std::filesystem::path systemd_runtime() const;
  // The rc.d script that service install writes.
  std::filesystem::path rcd_script() const;
  // Present when rc.d is available.
  std::filesystem::path rc_subr() const;
};

}  // namespace tess
