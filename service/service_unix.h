// The service plans of Linux (a systemd unit) and FreeBSD (an rc.d script
// run under daemon(8)): install, uninstall, and the cases with nothing to do.
// Each gives the command's exit code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"
#include "service/service_host.h"

namespace tess {

int install_systemd_service(const OutputMode& mode, const LoadedConfig& loaded, const std::string& user,
                            bool yes, bool dry_run, const PlatformDirs& dirs, const ServiceHost& host);
int install_rcd_service(const OutputMode& mode, const LoadedConfig& loaded, const std::string& user, bool yes,
                        bool dry_run, const PlatformDirs& dirs, const ServiceHost& host);
int uninstall_unix_service(const OutputMode& mode, bool yes, bool dry_run, const std::filesystem::path& path,
                           bool systemd, const ServiceHost& host);

// Prints the message (under --json the "nothing_to_do" object); gives 0.
int report_nothing_to_do(const OutputMode& mode, const std::string& message);

// The details of a replaced unit: "- " and each old line the new text lacks,
// then "+ " and each new line the old text lacks (line ends, CR LF too, aside).
std::vector<std::string> unit_line_differences(std::string_view old_text, std::string_view new_text);

// The sysrc assignments of an install: the enable variable, then the
// configuration and the user where they differ from the script's defaults.
std::vector<std::string> rcd_assignments(const LoadedConfig& loaded, const std::string& user);

}  // namespace tess
