/*
 * Sets up the directory watches and carries what the notifier reports to the run loop.
 * create_watcher opens a notifier whose callback, on the notifier's thread, passes each outcome
 * through notification_handler into a bounded channel. The loop's thread takes the messages out
 * and applies them with handle_watch_message, so the state in WatchLoop is changed here on that
 * thread alone. When directories appear or the tree is watched again, the add functions extend the
 * watches, and their failures travel through the same channel.
 */
#include "watch/notify.h"

#include <algorithm>

#include "core/log/events.h"
#include "core/walk.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLoggedWatchFailures = 10;
constexpr std::string_view kLostNotificationsReason = "the system reported lost notifications";

// The key by which the channel merges waiting messages: two changes of one path share it. Null,
// for Lost and WatchFailed, means there is no path to merge by. The pointer leads into the message
// and lives no longer than it.
const fs::path* changed_path(const WatchMessage& message) {
  const auto* changed = std::get_if<WatchMessage::Changed>(&message.value);
  return changed ? &changed->path : nullptr;
}

// Whether a change of the file can matter: the loop passes over a path
// without a key, and converts or prunes only the originals of the site.
bool file_can_matter(const ChangeFilter& filter, const fs::path& file) {
  const auto key = make_source_key(filter.root, file);
  return key && accepts_source_key(filter.images, *key);
}

bool lies_under_any(const fs::path& path, std::span<const fs::path> dirs) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const fs::path& dir) { return path_inside(path, dir); });
}

// Where the failures to watch directories go: sent, but not those of the
// directories known to be unwatchable.
struct FailureReport {
  // Both members are borrowed, so a report must not outlive the call it is made for.
  const WatchSender& sender;
  const PathSet& known;
};

// Adds the watch's id to `ids`, or reports the failure to watch the directory
// unless the directory is gone.
void note_watch(const std::expected<WatchId, WatchError>& watched, const fs::path& dir,
                const FailureReport& report, std::vector<WatchId>& ids) {
  if (watched) {
    ids.push_back(*watched);
    return;
  }
  // A directory can vanish between the walk that listed it and this call; nothing is left to watch
  // then. One already in `known` was reported before, and sending it again at each new walk would
  // only repeat that.
  if (watched.error().kind == WatchErrorKind::Gone || report.known.contains(dir)) return;
  report.sender.send(WatchMessage{WatchMessage::WatchFailed{
      dir, watched.error().text, watched.error().kind == WatchErrorKind::Limit}});
}

// Watches each directory, adding the ids of the watches to `ids`; one that is
// gone is passed over, any other failure is reported.
void watch_each(Notifier& notifier, std::span<const fs::path> dirs, const FailureReport& report,
                std::vector<WatchId>& ids) {
  for (const fs::path& dir : dirs) note_watch(notifier.watch(dir), dir, report, ids);
}

// What the notifier sends counts against the channel's bound; the loop's own
// failures to watch do not.
bool counts_against_bound(const WatchMessage& message) {
  return !std::holds_alternative<WatchMessage::WatchFailed>(message.value);
}

// The Lost that stands for the notifications dropped past the bound.
WatchMessage overflow_of(uint64_t dropped) {
  // With 7 dropped, the reason reads "4096 changes waited for the loop; notifications dropped past
  // them: 7".
  return {WatchMessage::Lost{std::to_string(kWaitingChanges) +
                             " changes waited for the loop; notifications dropped past them: " +
                             std::to_string(dropped)}};
}

}  // namespace

std::pair<WatchSender, WatchReceiver> make_watch_channel() {
  return make_channel<WatchMessage>(ChannelBound<WatchMessage>{
      kWaitingChanges, changed_path, counts_against_bound, overflow_of});
}

std::expected<ChangeWatcher, std::string> create_watcher(
    const fs::path& root, std::vector<fs::path> excluded, WatchSender sender,
    std::shared_ptr<const ChangeFilter> filter) {
  return create_watcher(root, std::move(excluded), std::move(sender), kBuildPlatform,
                        open_inotify_notifier, std::move(filter));
}

std::expected<ChangeWatcher, std::string> create_watcher(
    const fs::path& root, std::vector<fs::path> excluded, WatchSender sender, Platform platform,
    const NotifierOpener& open, std::shared_ptr<const ChangeFilter> filter) {
  // The callback holds its own copy of the sender and a share of the filter, as it runs on another
  // thread and outlives this call. A null filter lets every change through.
  auto notifier = open([sender, filter = std::move(filter)](NotifyOutcome outcome) {
    notification_handler(sender, std::move(outcome), filter.get());
  });
  if (!notifier) return std::unexpected(notifier.error());
  ChangeWatcher watcher;
  if (platform == Platform::Windows) {
    watcher.mode = WatchMode::Recursive;
    // `excluded` is not used in this mode: changes below those directories are reported too, and
    // handle_watch_message leaves them out.
    if (auto watched = (*notifier)->watch_root(root, true); !watched) {
      return std::unexpected(watched.error().text);
    }
    watcher.notifier = std::move(*notifier);
    return watcher;
  }
  watcher.mode = WatchMode::PerDirectory;
  watcher.excluded = std::move(excluded);
  // The walk lists root first: its watch must hold, the others may fail.
  std::vector<fs::path> dirs = walk_directories(root, watcher.excluded);
  // walk_directories puts its start into the list unconditionally, so front() and the subspan(1)
  // below are valid even for an empty tree.
  if (auto watched = (*notifier)->watch_root(dirs.front(), false); !watched) {
    return std::unexpected(watched.error().text);
  }
  std::vector<WatchId> ids;
  // The empty set means that no directory is known to be unwatchable yet, so each failure is sent.
  // The temporary lives until the call returns.
  watch_each(**notifier, std::span(dirs).subspan(1), FailureReport{sender, PathSet{}}, ids);
  watcher.notifier = std::move(*notifier);
  return watcher;
}

void add_directory_watches(ChangeWatcher& watcher, const fs::path& directory,
                           const WatchSender& sender, const PathSet& known) {
  // A recursive watch covers new directories by itself, and the notifier is null once the
  // notifications have been stopped.
  if (watcher.mode == WatchMode::Recursive || !watcher.notifier) return;
  std::vector<fs::path> dirs = walk_directories(directory, watcher.excluded);
  // These ids cover only the new directory and its tree. Passing them to keep_only would remove
  // the watches of all the rest.
  std::vector<WatchId> ids;
  watch_each(*watcher.notifier, dirs, FailureReport{sender, known}, ids);
}

void add_root_watches(ChangeWatcher& watcher, const fs::path& root, const WatchSender& sender,
                      const PathSet& known) {
  if (watcher.mode == WatchMode::Recursive || !watcher.notifier) return;
  std::vector<fs::path> dirs = walk_directories(root, watcher.excluded);
  const FailureReport report{sender, known};
  std::vector<WatchId> ids;
  // In contrast to create_watcher, a root that cannot be watched is reported like any other
  // directory, and the rest of the tree is still tried.
  note_watch(watcher.notifier->watch_root(dirs.front(), false), dirs.front(), report, ids);
  watch_each(*watcher.notifier, std::span(dirs).subspan(1), report, ids);
  // Has to come last. Watching a directory again gives the same id, so the watches still wanted
  // are all in `ids` by now and go on without a gap; an earlier call would remove them.
  watcher.notifier->keep_only(ids);
}

std::string backend_description(WatchMode mode) {
  return mode == WatchMode::Recursive ? "ReadDirectoryChangesW"
                                      : "inotify, one watch per directory";
}

std::string backend_description(const ChangeWatcher& watcher) {
  return backend_description(watcher.mode);
}

void notification_handler(const WatchSender& sender, NotifyOutcome outcome,
                          const ChangeFilter* filter) {
  if (!outcome) {
    sender.send(WatchMessage{WatchMessage::Lost{std::move(outcome.error())}});
    return;
  }
  NotifyEvent& event = *outcome;
  // Tested before the kind and the paths: after missed events the paths cannot be relied on to be
  // complete, and the inventory that Lost asks for finds the changes anyway.
  if (event.needs_rescan) {
    sender.send(WatchMessage{WatchMessage::Lost{std::string(kLostNotificationsReason)}});
    return;
  }
  // Opening or reading a file changes nothing. A close after writing does count: it marks the
  // point where the writer is done.
  if (event.kind == EventKind::Access && event.access != AccessKind::CloseWrite) return;
  for (fs::path& path : event.paths) {
    // The filter is asked only about paths known to be no directory. Anything else is passed on,
    // since a directory may bring images with it.
    if (event.files && filter && !file_can_matter(*filter, path)) continue;
    sender.send(WatchMessage{WatchMessage::Changed{std::move(path)}});
  }
}

std::vector<fs::path> unwatched_directories(const Config& config) {
  std::vector<fs::path> dirs = {config.cache_dir, config.state_dir};
  std::error_code error;
  // Fails while cache_dir does not exist, leaving the two configured paths. If /srv/site links to
  // /data/site, a cache_dir of /srv/site/tessaline adds /data/site/tessaline, so events under
  // either name are recognized.
  if (fs::path canonical = fs::canonical(config.cache_dir, error); !error) {
    dirs.push_back(std::move(canonical));
  }
  return dirs;
}

std::vector<fs::path> walk_directories(const fs::path& start, std::span<const fs::path> excluded) {
  std::vector<fs::path> result{start};
  walk_tree(
      start, "",
      [&](const WalkEntry& entry) {
        // Returning false keeps the walk out of the directory, so everything below it is left out
        // as well. `start` is never put to this test: a root whose own name begins with "." is
        // still watched.
        if (entry.name.starts_with('.')) return false;
        fs::path dir = entry.path();
        if (lies_under_any(dir, excluded)) return false;
        // Added before the walk goes down into it, which gives the order of parents before
        // children.
        result.push_back(std::move(dir));
        return true;
      },
      nullptr);
  return result;
}

void handle_watch_message(WatchLoop& loop, const WatchMessage& message, Instant now,
                          Logger& logger) {
  if (const auto* changed = std::get_if<WatchMessage::Changed>(&message.value)) {
    // Overwrites the time of an earlier change: changes at seconds 10 and 12 leave 12, and the
    // quiet time counts from there.
    if (!lies_under_any(changed->path, loop.excluded)) loop.pending[changed->path] = now;
    return;
  }
  if (const auto* lost = std::get_if<WatchMessage::Lost>(&message.value)) {
    log_to(logger, events::kWatchOverflow, {{"error", lost->reason}},
           "change notifications were lost (" + lost->reason + "); running an inventory now");
    // Each loss is logged, but a trigger already set keeps its name; one inventory answers them
    // all.
    if (!loop.trigger) loop.trigger = "overflow";
    return;
  }
  const auto& failed = std::get<WatchMessage::WatchFailed>(message.value);
  // insert tells whether the directory is new to the set. A repeated failure stops here, neither
  // counted nor logged.
  if (!loop.unwatched.insert(failed.dir).second) return;
  loop.watch_failures += 1;
  // Failures 1 to 10 are logged one by one, the 11th gives the summary line, and from the 12th on
  // they are only counted.
  if (loop.watch_failures <= kLoggedWatchFailures) {
    const std::string dir = failed.dir.string();
    std::string text = "cannot watch " + dir + " (" + failed.error + "); the inventories cover it";
    if (failed.limit) text += " (Linux: raise fs.inotify.max_user_watches)";
    log_to(logger, events::kWatchLimit, {{"dir", dir}, {"error", failed.error}}, std::move(text));
  } else if (loop.watch_failures == kLoggedWatchFailures + 1) {
    log_to(logger, events::kWatchLimit, {}, "more directories cannot be watched; not logging each");
  }
}

void forget_gone_unwatched(WatchLoop& loop) {
  // symlink_status does not follow links, so a directory replaced by a link or a file is dropped
  // too, as is one whose status cannot be read. With the error argument a missing path does not
  // throw. A dropped directory that returns and fails again is reported and counted anew.
  std::erase_if(loop.unwatched, [](const fs::path& dir) {
    std::error_code error;
    return fs::symlink_status(dir, error).type() != fs::file_type::directory;
  });
}

}  // namespace tess
