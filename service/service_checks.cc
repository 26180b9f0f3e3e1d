/*
 * Turns questions about the user and the file system into PlanCheck values, which carry a text, an
 * optional hint, an exit code and whether the check passed. Nothing is thrown or printed for a
 * failed check: it is returned like a passed one, and the caller decides what follows. The checks
 * of the service user first resolve its uid and groups, then test each path against them, so they
 * speak for that user and not for the process that runs them.
 */
#include "service/service_checks.h"

#include <algorithm>
#include <system_error>

#include "cli/system.h"
#include "cli/user_access.h"
#include "cli/users.h"
#include "core/files/whole_file.h"
#include "core/platform.h"
#include "core/site_dirs.h"
#include "service/service_paths.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

std::string access_hint(const std::string& user, const char* access) {
  return "give " + user + " " + access +
         " access through the owner, group or mode bits (ACLs are not looked at), "
         "or choose another user with --user";
}

PlanCheck read_check(const UserInfo& who, const std::string& user, const std::vector<fs::path>& paths,
                     std::string passing_text) {
  // Gathers every unreadable path before failing, so one run names them all, as in "www cannot
  // read /a and /b".
  std::string unreadable;
  for (const fs::path& path : paths) {
    if (user_may_access(who, path, AccessKind::Read)) continue;
    unreadable += (unreadable.empty() ? "" : " and ") + path_display(path);
  }
  if (unreadable.empty()) return passed_check(std::move(passing_text));
  return failed_check(user + " cannot read " + unreadable, access_hint(user, "read"));
}

// cache_dir that the install hands to the user (prepare makes it when it is
// missing) only has to be reached; any other has to be writable, or when it
// is missing, the nearest directory that exists, below which the watcher
// makes it.
bool may_write_cache(const UserInfo& who, const std::string& user, const Config& config,
                     const PlatformDirs& dirs) {
  const fs::path& cache = config.cache_dir;
  // A missing directory has no modes to test, so its nearest existing ancestor stands for it: with
  // /var/cache present and /var/cache/x/y missing, /var/cache is tested.
  const fs::path nearest = entry_exists(cache) ? cache : find_existing_ancestor(cache);
  Result<PreparedDirs> planned = prepare_site_directories(config, dirs, user, true, SiteDirectory::Always);
  // When the planning itself fails nothing counts as handed over, and the stricter write access is
  // asked for.
  const bool handed = planned && std::ranges::any_of(planned->handed_over, [&](const fs::path& dir) {
                        return same_path(dir, cache, dirs.platform);
                      });
  // A directory that will belong to the user needs no write access beforehand, but its parents
  // must still let the user through.
  return user_may_access(who, nearest, handed ? AccessKind::Search : AccessKind::Write);
}

}  // namespace

PlanCheck passed_check(std::string text) { return {std::move(text), std::nullopt, 0, true}; }

PlanCheck failed_check(std::string text, std::optional<std::string> hint) {
  return {std::move(text), std::move(hint), 5, false};
}

// The uid comes from a function so that tests can play root or an ordinary user.
PlanCheck root_check(const std::function<uint32_t()>& effective_uid) {
  if (effective_uid() == 0) return passed_check("running as root");
  return failed_check("not running as root", "run it with sudo");
}

std::vector<PlanCheck> service_user_checks(const LoadedConfig& loaded, const std::string& user,
                                           const fs::path& executable, const PlatformDirs& dirs) {
  std::expected<UserInfo, std::string> info = resolve_user_with_groups(user);
  // The remaining checks need the uid and groups, so an unknown user gives this single failure.
  if (!info) return {failed_check(info.error(), "create the user, or choose another with --user")};
  const UserInfo& who = *info;
  const Config& config = loaded.config;
  const std::string config_text = loaded.config_path ? path_display(*loaded.config_path) : "";
  // The configuration file is optional; when the configuration came from no file, only the
  // executable is tested here.
  std::vector<fs::path> read_first = {executable};
  if (loaded.config_path) read_first.push_back(*loaded.config_path);

  std::vector<PlanCheck> checks;
  checks.push_back(read_check(who, user, read_first,
                              user + " can read " + path_display(executable) + " and " + config_text));
  checks.push_back(read_check(who, user, {config.root}, user + " can read " + path_display(config.root)));
  const std::string cache_text = path_display(config.cache_dir);
  checks.push_back(may_write_cache(who, user, config, dirs)
                       ? passed_check(user + " can write " + cache_text)
                       : failed_check(user + " cannot write " + cache_text, access_hint(user, "write")));
  return checks;
}

PlanCheck site_directory_check(const fs::path& site_dir, const std::string& user) {
  if (!entry_exists(site_dir)) return passed_check(path_display(site_dir) + " can be created");
  return passed_check(path_display(site_dir) + " exists (it is handed to " + user + ")");
}

}  // namespace tess
