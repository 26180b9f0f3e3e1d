// The check command's items: one finding per line, each ok, a warning or a
// failure, built for a site without changing anything on disk, and printed
// as text lines with a summary or as one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/check_host.h"
#include "cli/output.h"
#include "core/config/load.h"
#include "core/platform.h"

namespace tess {

enum class CheckLevel : uint8_t { Ok = 0, Warn = 1, Fail = 2 };

struct CheckItem {
  std::string text;
  std::optional<std::string> hint;
  CheckLevel level = CheckLevel::Ok;
};

// The items every program of the family checks for a site: configuration,
// root, cache and state directories, the web user's access when one is
// given, cache layout, records, free space and the site lock. `is_watch`
// words the rebuild warning for the watcher. Never fails: every problem
// becomes an item.
std::vector<CheckItem> build_site_checks(bool is_watch, const LoadedConfig& loaded,
                                         const std::optional<std::string>& web_user,
                                         Platform platform,
                                         const CheckHost& host = system_check_host());

// The directory item of cache_dir or state_dir: whether this process can
// write it, or create it in its nearest existing parent. A link whose target
// does not exist fails: nothing is made through it.
CheckItem directory_item(const std::string& key, const std::filesystem::path& dir,
                         const CheckHost& host);

// Whether the user can read every variant under cache_dir, from its ids and
// groups against the owners and modes on the way.
CheckItem web_user_item(const std::string& user, const std::filesystem::path& cache_dir,
                        Platform platform, const CheckHost& host);

// Prints the items (only warnings and failures under quiet) and the summary,
// or under json the object {ok, checks}; 2 when an item failed, else 0.
int print_checks(const OutputMode& mode, const std::vector<CheckItem>& items);

}  // namespace tess
