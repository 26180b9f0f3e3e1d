// The checks that the service install and uninstall plans share: the
// process runs as root, the service user can reach what the service reads
// and writes, and the site's directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/plan.h"
#include "core/config/load.h"
#include "core/platform.h"

namespace tess {

PlanCheck passed_check(std::string text);
// A failed check of the service plans: every one asks for exit code 5.
PlanCheck failed_check(std::string text, std::optional<std::string> hint);

// Passes when the effective uid is 0.
PlanCheck root_check(const std::function<uint32_t()>& effective_uid);

// The user exists; it can read the executable and the configuration file,
// read root, and write cache_dir (or reach it, when the install makes it or
// hands it over to the user), decided from its uid, groups and the modes.
std::vector<PlanCheck> service_user_checks(const LoadedConfig& loaded, const std::string& user,
                                           const std::filesystem::path& executable, const PlatformDirs& dirs);

// Always passes: says whether the site's directory exists or is to be made.
PlanCheck site_directory_check(const std::filesystem::path& site_dir, const std::string& user);

}  // namespace tess
