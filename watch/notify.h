// Change notifications for the run loop. A platform notifier reports events
// on a thread of its own; notification_handler turns each into WatchMessages
// on the loop's channel, and handle_watch_message applies a message to the
// loop's state. On Linux every directory has its own watch (inotify); the
// Windows notifier watches root recursively.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/config.h"
#include "core/layout.h"
#include "core/log/logger.h"
#include "core/platform.h"
#include "watch/channel.h"
#include "watch/path_hash.h"
#include "watch/watch_loop.h"

namespace tess {

// What the loop learns from the notifier.
struct WatchMessage {
  // A path that was created, modified, removed or moved.
  struct Changed {
    std::filesystem::path path;
  };
  // The notifier lost events or failed.
  struct Lost {
    std::string reason;
  };
  // A directory could not be watched; `limit` when the system's watch limit
  // was the reason. The loop sends these itself as it sets up watches.
  struct WatchFailed {
    std::filesystem::path dir;
    std::string error;
    bool limit;
  };
  std::variant<Changed, Lost, WatchFailed> value;
};

using WatchSender = Sender<WatchMessage>;
using WatchReceiver = Receiver<WatchMessage>;

// The loop's channel, bounded: the changes of one path wait once, and past
// kWaitingChanges waiting notifications the rest give one Lost that counts
// them, so that a flood of changes while the loop is busy (an inventory)
// costs a fixed amount of memory and the loop an inventory. WatchFailed
// messages are not bounded: the loop sends them itself, one per directory
// not yet known to be unwatchable; counted, they would ask for inventories
// that send them again.
inline constexpr size_t kWaitingChanges = 4096;
std::pair<WatchSender, WatchReceiver> make_watch_channel();

// One event as a platform notifier reports it.
enum class EventKind : uint8_t { Any, Access, Create, Modify, Remove, Rename, Other };
enum class AccessKind : uint8_t { Open, Read, CloseWrite, CloseRead, Other };
struct NotifyEvent {
  EventKind kind = EventKind::Any;
  AccessKind access = AccessKind::Other;  // for kind Access
  bool needs_rescan = false;              // the notifier missed events
  bool files = false;                     // the paths are known to name no directory
  std::vector<std::filesystem::path> paths;
};
// An event, or the notifier's error text.
using NotifyOutcome = std::expected<NotifyEvent, std::string>;
using NotifyCallback = std::function<void(NotifyOutcome)>;

// Why a directory could not be watched.
enum class WatchErrorKind : uint8_t { Gone, Limit, Other };
struct WatchError {
  WatchErrorKind kind = WatchErrorKind::Other;
  std::string text;  // the system's error text
};

// Names one watch of a notifier; watching a directory again gives the id of
// its watch again.
using WatchId = int64_t;

// A platform notifier. Its callback runs on the notifier's own thread;
// destroying the notifier stops that thread, and no callback runs after the
// destructor has returned.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches root, the whole tree or root alone; root may be a link to the
  // directory (a configured document root often is).
  virtual std::expected<WatchId, WatchError> watch_root(const std::filesystem::path& root,
                                                        bool recursive) = 0;
  // Watches one directory below root, itself alone; a link is not followed.
  // Watching a directory that is watched already under another name (it was
  // renamed) moves its watch to the new name.
  virtual std::expected<WatchId, WatchError> watch(const std::filesystem::path& dir) = 0;
  // Removes every watch but the given ones. Once the whole tree was watched
  // again, the others watch directories that left it (a tree moved out of
  // root, the old directory behind a switched root link): kept, they would
  // hold a watch each for as long as those directories live, and report
  // their changes under names in the tree.
  virtual void keep_only(std::span<const WatchId> kept) = 0;
};

// Opens a notifier that reports to the callback.
using NotifierOpener =
    std::function<std::expected<std::unique_ptr<Notifier>, std::string>(NotifyCallback)>;

// The Linux notifier: inotify, one watch per directory.
std::expected<std::unique_ptr<Notifier>, std::string> open_inotify_notifier(
    NotifyCallback callback);

enum class WatchMode : uint8_t { Recursive, PerDirectory };

// The changes that can matter to the loop: those of directories, and of
// files below `root` that `images` (the site's image filter) takes.
struct ChangeFilter {
  std::filesystem::path root;
  SourceFilter images;
};

// The opened notifier of the run loop. Destroying it (or resetting
// `notifier`) stops the notifications.
struct ChangeWatcher {
  WatchMode mode = WatchMode::PerDirectory;
  std::vector<std::filesystem::path> excluded;  // PerDirectory only
  std::unique_ptr<Notifier> notifier;
};

// The notifier for `root`: a recursive watch on Windows, else a watch on root
// and on every directory below it that walk_directories finds (each failure
// below root is sent as WatchFailed). The failure is a text. With a filter,
// the changes of files it refuses are not sent.
std::expected<ChangeWatcher, std::string> create_watcher(
    const std::filesystem::path& root, std::vector<std::filesystem::path> excluded,
    WatchSender sender, std::shared_ptr<const ChangeFilter> filter = nullptr);
std::expected<ChangeWatcher, std::string> create_watcher(
    const std::filesystem::path& root, std::vector<std::filesystem::path> excluded,
    WatchSender sender, Platform platform, const NotifierOpener& open,
    std::shared_ptr<const ChangeFilter> filter = nullptr);

// Watches a directory that appeared and every directory below it (per
// directory mode; nothing in recursive mode). A directory gone in between is
// passed over; any other failure is sent as WatchFailed, unless the
// directory is in `known` (known to be unwatchable already).
void add_directory_watches(ChangeWatcher& watcher, const std::filesystem::path& directory,
                           const WatchSender& sender, const PathSet& known);
// The same for root and the whole tree, root reached through a link when it
// is one: a root link switched to another directory is watched there. Then
// every other watch is removed (Notifier::keep_only).
void add_root_watches(ChangeWatcher& watcher, const std::filesystem::path& root,
                      const WatchSender& sender, const PathSet& known);

// "ReadDirectoryChangesW" or "inotify, one watch per directory".
std::string backend_description(const ChangeWatcher& watcher);
std::string backend_description(WatchMode mode);

// The notifier's callback: errors and rescans become Lost, access events
// other than a close after writing are dropped, so are the changes of files
// that the filter refuses, and every other event sends one Changed per path.
// Never blocks.
void notification_handler(const WatchSender& sender, NotifyOutcome outcome,
                          const ChangeFilter* filter = nullptr);

// What the watcher leaves out of its watches and its pending paths: cache_dir
// (also by its canonical path, when it has one) and state_dir.
std::vector<std::filesystem::path> unwatched_directories(const Config& config);

// `start` and every real directory below it (links not followed), start
// first and each directory before those below it, leaving out the excluded
// directories and names that begin with "." (and the trees below them).
std::vector<std::filesystem::path> walk_directories(
    const std::filesystem::path& start, std::span<const std::filesystem::path> excluded);

// Applies one message on the loop's thread: a changed path outside the
// excluded directories restarts its quiet time; lost notifications ask for
// an inventory ("overflow") unless one was asked for; a directory that could
// not be watched is counted once, and logged for the first ten and once more
// with a summary line.
void handle_watch_message(WatchLoop& loop, const WatchMessage& message, Instant now,
                          Logger& logger);

// Drops from `unwatched` the directories that are gone, so that the set
// holds no more than the tree's unwatchable directories however many come
// and go. Run before each inventory watches the tree again.
void forget_gone_unwatched(WatchLoop& loop);

// The Windows notifier's completions decoded into events: each record
// (FILE_NOTIFY_INFORMATION: next offset, action, name length, UTF-16 name
// relative to the watched root) gives one event. A completion without
// records (the system's buffer overflowed) or with the error that asks to
// enumerate the directory again gives a rescan; another error, or a record
// that does not fit the buffer, gives an error.
std::vector<NotifyOutcome> decode_directory_changes(const std::filesystem::path& root,
                                                    uint32_t error,
                                                    std::span<const std::byte> records);

}  // namespace tess
