// Installation and removal of the watcher as a service of the platform: a
// systemd unit, a FreeBSD rc.d script or a Windows service, each as a plan.
#pragma once

#include <optional>
#include <string>

#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"
#include "service/service_host.h"

namespace tess {

// Gives 0 when done, dry run passed or already installed; 1 when a step
// failed; 5 when nothing was changed; 2 on macOS.
int install_service(const OutputMode& mode, const LoadedConfig& loaded,
                    const std::optional<std::string>& user, bool yes, bool dry_run, const PlatformDirs& dirs);
int uninstall_service(const OutputMode& mode, const LoadedConfig& loaded, bool yes, bool dry_run,
                      const PlatformDirs& dirs);

// The same on the host given (tests: a temporary root, recorded commands).
int install_service_on(const ServiceHost& host, const OutputMode& mode, const LoadedConfig& loaded,
                       const std::optional<std::string>& user, bool yes, bool dry_run,
                       const PlatformDirs& dirs);
int uninstall_service_on(const ServiceHost& host, const OutputMode& mode, bool yes, bool dry_run,
                         const PlatformDirs& dirs);

}  // namespace tess
