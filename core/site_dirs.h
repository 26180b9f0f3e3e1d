// Creation of a site's cache and state directories and their hand-over to
// the service user (the `prepare` command).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/error.h"
#include "core/platform.h"

namespace tess {

struct PreparedDirs {
  std::vector<std::filesystem::path> created;      // directories made, in order
  std::vector<std::filesystem::path> handed_over;  // directories given to the user, in order
};

// Whether the site's directory under the state base is made when none of
// the state directory, cache_dir and root lies inside it.
enum class SiteDirectory : uint8_t { WhenUsed, Always };

// Creates the missing cache and state directories (with their parents, the
// configured group and modes) unless dry_run, and hands them to `user` when
// one is given.
Result<PreparedDirs> prepare_site_directories(const Config& config, const PlatformDirs& dirs,
                                              const std::optional<std::string>& user,
                                              bool dry_run,
                                              SiteDirectory site = SiteDirectory::WhenUsed);

}  // namespace tess
