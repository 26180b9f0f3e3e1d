/*
 * Routes installation and removal to the code of one platform and returns its result unchanged as
 * the exit code. The choice follows dirs.platform at run time, not the platform of the build, so a
 * test can take any branch with a host of its own. The two functions without a host parameter only
 * supply the real one and call the others.
 */
#include "service/service.h"

#include "cli/system.h"
#include "service/service_unix.h"
#include "service/service_windows.h"

namespace tess {

int install_service(const OutputMode& mode, const LoadedConfig& loaded,
                    const std::optional<std::string>& user, bool yes, bool dry_run,
                    const PlatformDirs& dirs) {
  // The host is a temporary that lives until this call returns, so nothing below may keep a
  // reference to it.
  return install_service_on(system_service_host(), mode, loaded, user, yes, dry_run, dirs);
}

// The configuration is not passed on: removal goes by the service's name or file, not by the site.
int uninstall_service(const OutputMode& mode, const LoadedConfig&, bool yes, bool dry_run,
                      const PlatformDirs& dirs) {
  return uninstall_service_on(system_service_host(), mode, yes, dry_run, dirs);
}

int install_service_on(const ServiceHost& host, const OutputMode& mode, const LoadedConfig& loaded,
                       const std::optional<std::string>& user, bool yes, bool dry_run,
                       const PlatformDirs& dirs) {
  switch (dirs.platform) {
    case Platform::MacOs:
      return report_error_text(mode, 2,
                               "macOS has no service for tessaline-watch: run it in the foreground "
                               "(tessaline-watch --config \xE2\x80\xA6)");
    case Platform::Windows:
      return install_windows_service(mode, loaded, yes, dry_run, dirs, host);
    case Platform::FreeBSD:
      return install_rcd_service(mode, loaded, user.value_or(pick_default_web_user(dirs)), yes, dry_run, dirs,
                                 host);
    // Every platform not named above is treated as one with systemd.
    default:
      return install_systemd_service(mode, loaded, user.value_or(pick_default_web_user(dirs)), yes, dry_run,
                                     dirs, host);
  }
}

int uninstall_service_on(const ServiceHost& host, const OutputMode& mode, bool yes, bool dry_run,
                         const PlatformDirs& dirs) {
  switch (dirs.platform) {
    case Platform::MacOs:
      return report_error_text(mode, 2, "macOS has no service for tessaline-watch");
    case Platform::Windows:
      return uninstall_windows_service(mode, yes, dry_run, host);
    case Platform::FreeBSD:
      // Both Unix removals share one function; they differ in the file and in the flag, false for
      // the rc.d script and true for the systemd unit.
      return uninstall_unix_service(mode, yes, dry_run, host.paths.rcd_script(), false, host);
    default:
      return uninstall_unix_service(mode, yes, dry_run, host.paths.systemd_unit(), true, host);
  }
}

}  // namespace tess
