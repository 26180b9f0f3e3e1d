// The service plans of Windows: registering the watcher with the service
// control manager (account LocalService, automatic start, restarts after a
// failure, modify access to the state directory and cache_dir through
// icacls) and removing it. Each gives the command's exit code.
#pragma once

#include <filesystem>
#include <string>

#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"
#include "service/service_host.h"

namespace tess {

int install_windows_service(const OutputMode& mode, const LoadedConfig& loaded, bool yes, bool dry_run,
                            const PlatformDirs& dirs, const ServiceHost& host);
int uninstall_windows_service(const OutputMode& mode, bool yes, bool dry_run, const ServiceHost& host);

// A drive path in verbatim form (\\?\C:\...) without its \\?\; any other
// path unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Whether a registered command line names this program.
bool contains_program_name(const std::string& text);

}  // namespace tess
