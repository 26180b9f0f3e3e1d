/*
 * Judges whether the configured root can be watched and prints the result together with the site's
 * checks. check_watch gathers the site items first, then appends those of watcher_check_items, and
 * print_checks turns the whole list into output and exit code. System facts come through a
 * WatchCheckHost and the wall-clock time is passed in, so the items can be computed against a
 * substitute host and a fixed time. The watch limit is compared with the directories found by
 * walking root, a step taken on Linux for a root that is not on a network file system.
 */
#include "program/check_watch.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "cli/counted.h"
#include "cli/figures.h"
#include "cli/service_args.h"
#include "core/config/values.h"
#include "core/stream_text.h"
#include "watch/notify.h"
#include "watch/schedule.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchLimitFile = "/proc/sys/fs/inotify/max_user_watches";

// Forwards the site questions to the shared system host and adds the inotify limit, so one object
// serves both build_site_checks and the watcher's items.
class SystemWatchCheckHost final : public WatchCheckHost {
 public:
  bool can_list(const fs::path& dir) const override { return base().can_list(dir); }
  bool can_write(const fs::path& dir) const override { return base().can_write(dir); }
  bool superuser() const override { return base().superuser(); }
  std::optional<std::string> creation_refusal(const fs::path& dir) const override {
    return base().creation_refusal(dir);
  }
  FileSystemKind filesystem(const fs::path& path) const override { return base().filesystem(path); }
  std::optional<uint64_t> free_bytes(const fs::path& path) const override { return base().free_bytes(path); }
  std::expected<UserInfo, std::string> user(const std::string& name) const override { return base().user(name); }
  std::optional<uint64_t> max_user_watches() const override {
    std::ifstream in(kWatchLimitFile);
    uint64_t value = 0;
    // A file that cannot be opened leaves the stream failed, so a missing file and unreadable
    // contents both end here.
    if (!(in >> value)) return std::nullopt;
    return value;
  }

 private:
  static const CheckHost& base() { return system_check_host(); }
};

// Network and unknown file systems give a warning, not a failure, because the scheduled
// inventories still find changes there.
CheckItem notification_item(const FileSystemKind& kind, Platform platform) {
  if (kind.category == FileSystemCategory::Network) {
    return {"root is on " + kind.description +
                ": it sends no change notifications for changes made on other machines (watch.unsupported)",
            "only the inventories convert; set inventory to a short interval such as \"1h\"", CheckLevel::Warn};
  }
  if (kind.category == FileSystemCategory::Unknown) {
    return {"root is on " + kind.description + ": notifications may not work; the inventories cover it",
            std::nullopt, CheckLevel::Warn};
  }
  // Platforms other than Windows are described as needing one watch per directory.
  const WatchMode mode = platform == Platform::Windows ? WatchMode::Recursive : WatchMode::PerDirectory;
  return {"root is on " + kind.description + ", which sends change notifications (" + backend_description(mode) + ")",
          std::nullopt, CheckLevel::Ok};
}

CheckItem schedule_item(const WatchSettings& watch, std::chrono::system_clock::time_point now) {
  std::expected<Schedule, std::string> schedule = parse_schedule(watch.inventory);
  // The parser's message becomes the item's whole text; no next time can be worked out from a
  // schedule that does not parse.
  if (!schedule) return {schedule.error(), std::nullopt, CheckLevel::Fail};
  // The steady time is read here, while the wall time comes from the caller and fixes the printed
  // date.
  const LocalDateTime next = next_inventory_local(*schedule, std::chrono::steady_clock::now(), now);
  return {"inventory \"" + schedule_text(watch.inventory) + "\": next at " + local_minute_text(next) +
              " (and right after start); settle " + duration_text(watch.settle),
          std::nullopt, CheckLevel::Ok};
}

}  // namespace

const WatchCheckHost& system_watch_check_host() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const SystemWatchCheckHost host;
  return host;
}

uint64_t count_watched_directories(const Config& config) {
  // The walk's result includes root itself: a root without subdirectories counts as 1.
  return walk_directories(config.root, unwatched_directories(config)).size();
}

CheckItem watch_limit_item(uint64_t directories, std::optional<uint64_t> limit) {
  const std::string count = counted(directories, "directory", "directories", grouped_count);
  if (!limit) {
    return {"the watch limit cannot be read from " + std::string(kWatchLimitFile) + "; root has " + count +
                " to watch",
            std::nullopt, CheckLevel::Warn};
  }
  const std::string watches = "fs.inotify.max_user_watches " + grouped_count(*limit);
  // From 90 % of the limit on, other programs' watches or a few new
  // directories leave some of root unwatched.
  if (directories * 10 >= *limit * 9) {
    // A limit of 0 meets the condition above with any count, so the division needs this guard. The
    // result is rounded down: 12,345 of 8,192 gives 150.
    const uint64_t percent = *limit == 0 ? 100 : directories * 100 / *limit;
    return {"root has " + count + " to watch, " + std::to_string(percent) + " % of " + watches,
            "(raise fs.inotify.max_user_watches)", CheckLevel::Warn};
  }
  return {"root has " + count + " to watch, within " + watches, std::nullopt, CheckLevel::Ok};
}

std::vector<CheckItem> watcher_check_items(const Config& config, Platform platform, const WatchCheckHost& host,
                                           std::chrono::system_clock::time_point now) {
  const FileSystemKind kind = host.filesystem(config.root);
  std::vector<CheckItem> items = {notification_item(kind, platform)};
  std::error_code error;
  // The cheap tests come first, and the error_code overload makes a missing root skip the item
  // instead of throwing.
  if (platform == Platform::Linux && kind.category != FileSystemCategory::Network &&
      fs::is_directory(config.root, error)) {
    items.push_back(watch_limit_item(count_watched_directories(config), host.max_user_watches()));
  }
  // Without a watch section there is no schedule to judge, so the list ends earlier.
  if (config.watch) items.push_back(schedule_item(*config.watch, now));
  return items;
}

int check_watch(const OutputMode& mode, const LoadedConfig& loaded, const std::optional<std::string>& web_user,
                const PlatformDirs& dirs) {
  if (!mode.json && !mode.quiet) {
    write_line(stdout, "Checking " + describe_config_source(loaded) + ":");
  }
  const WatchCheckHost& host = system_watch_check_host();
  std::vector<CheckItem> items = build_site_checks(true, loaded, web_user, dirs.platform, host);
  // The loop owns the temporary vector until it ends, so its items can be moved out.
  for (CheckItem& item : watcher_check_items(loaded.config, dirs.platform, host, std::chrono::system_clock::now())) {
    items.push_back(std::move(item));
  }
  return print_checks(mode, items);
}

}  // namespace tess
