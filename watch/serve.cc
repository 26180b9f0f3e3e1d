#include "watch/serve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/last_run.h"
#include "cli/program_name.h"
#include "core/config/path_text.h"
#include "core/disk.h"
#include "core/error.h"
#include "core/files/cache_tree.h"
#include "core/files/whole_file.h"
#include "core/heap.h"
#include "core/layout.h"
#include "core/lock.h"
#include "core/log/events.h"
#include "core/platform.h"
#include "watch/channel.h"
#include "watch/notify.h"
#include "watch/schedule.h"
#include "watch/svcstate.h"
#include "watch/watch_loop.h"
#include "worker/cache_files.h"
#include "worker/converter.h"
#include "worker/inventory.h"
#include "worker/process_image.h"
#include "worker/site_lock.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReceiveWait = 250ms;
constexpr size_t kBurstPaths = 1000;  // more pending paths than this run an inventory
constexpr auto kFreeSpaceEvery = 60s;
constexpr std::string_view kPermissionHint =
    "the service creates the state directory and cache_dir as root before it starts "
    "(tessaline-watch prepare): run that once (as root) to run the watcher by hand";

// The text of the last error the watcher reported, written into watch.json
// when the run ends with a failure.
std::mutex last_error_mutex;
std::optional<std::string> last_error_text;

// Whether this run has recorded its start in watch.json.
std::atomic<bool> state_recorded{false};

void set_last_error(std::string text) {
  std::lock_guard<std::mutex> lock(last_error_mutex);
  last_error_text = std::move(text);
}

// An access refusal (EACCES), which the ownership that prepare gives cures;
// not an operation refused whoever asks (EPERM, an immutable file) or a
// read-only file system.
bool is_permission_denied(const CoreError& error) {
  return error.kind == ErrorKind::Io && error.message == os_error_text(EACCES);
}

// The error's text, with the permission hint after an access refusal; kept
// as the last error text.
std::string error_text_with_hint(const CoreError& error) {
  std::string text = fmt_core_error(error);
  if (is_permission_denied(error)) (text += "; ") += kPermissionHint;
  set_last_error(text);
  return text;
}

Instant monotonic_now() { return std::chrono::steady_clock::now(); }

bool is_directory_followed(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The converter as the watcher opens it, or the exit code of its failure.
std::variant<Converter, int> prepare_converter(const Config& config,
                                               const std::shared_ptr<Logger>& logger) {
  Result<Converter> converter = open_watch_converter(config, logger);
  if (converter) return std::move(*converter);
  const CoreError& error = converter.error();
  const std::string text = error_text_with_hint(error);
  switch (error.kind) {
    case ErrorKind::RecordDatabase:
    case ErrorKind::Io:
    case ErrorKind::StateMismatch:
    case ErrorKind::UnknownLayout:
      // The converter logged the error itself; only the hint is left to say.
      if (is_permission_denied(error)) {
        log_to(*logger, events::kWatchHint, {}, std::string(kPermissionHint));
      }
      break;
    default:
      log_to(*logger, events::kFsError, {{"error", text}}, text);
  }
  return exit_code_of(error.kind);
}

// One watcher run while the site lock is held: start-up after the lock, the
// first inventory and the loop. Owns what closes before the stop is
// recorded: the notifier, the channel and the converter.
class WatchRun {
 public:
  WatchRun(const Config& config, std::shared_ptr<Logger> logger, StopSignal stop,
           const SiteLock& lock)
      : config_(config), logger_(std::move(logger)), stop_(std::move(stop)), lock_(lock) {
    // A stop ends the wait for notifications at once.
    set_stop_waker(stop_, [sender = channel_.first] { sender.wake(); });
  }
  ~WatchRun() { set_stop_waker(stop_, nullptr); }
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // The exit code of the run.
  int run();

 private:
  struct Ended {
    int code;
  };
  // The result of a step: nothing to go on, or the end with an exit code.
  using Step = std::optional<Ended>;

  Step start();
  Step open_converter_for_run();
  // The notifier on root, or why there is none: root is on a network file
  // system (its kind), or the notifier's failure.
  using WatcherSetUp = std::variant<ChangeWatcher, FileSystemKind, std::string>;
  WatcherSetUp set_up_watcher(std::vector<fs::path> excluded) const;
  // Keeps the notifier and logs "watch.ready", or logs why there is none.
  void keep_watcher(WatcherSetUp set_up);
  // One turn of the loop: the notifications that came, then an inventory
  // when one is due or asked for, else the quiet step.
  Step turn();
  // Waits for notifications up to the receive wait and handles what came.
  void receive_messages();
  // Asks for an inventory with the trigger unless one was asked for.
  void ask_for_inventory(const char* trigger);
  // Asks for an inventory when root, whose identity is `root` now, is
  // another directory than the one watched.
  void notice_root_switch(const std::optional<DirIdentity>& root);
  // The work of a turn without an inventory: the settled changes, what low
  // space left, and the periodic free-space check.
  Step quiet_step(Instant now, bool convert);
  Step inventory_step(std::string trigger);
  Step run_inventory(const std::string& trigger);
  // Converts the changes that settled. With `convert` false (a refused
  // cache), new directories only get their watches: the inventory that
  // follows the refusal converts and prunes what changed.
  Step settle_step(Instant now, bool convert);
  void settle_path(const fs::path& path);
  void prune_vanished_path(const SourceKey& key);
  // Converts the images of a directory that appeared, a tree moved in: on
  // this thread, or through the worker pool when there are several images
  // and jobs to share them.
  void convert_new_directory(const fs::path& dir, const SourceKey& key);
  void convert_through_pool(const std::vector<SourceKey>& keys);
  void process_path(const SourceKey& key);
  void retry_after_low_space(Instant now);
  void free_space_step(Instant now);
  // When root, whose identity is `root` now, is another directory than the
  // one watched (a root link switched to a release that has its own cache),
  // a real directory at cache_dir inside the new root is taken as the cache
  // from now on, as any directory made again; a link there is still refused.
  void adopt_cache_of_new_root(const std::optional<DirIdentity>& root);
  // Whether root, whose identity is `root` now, is gone or another directory
  // than the one watched, and cache_dir lies inside it.
  bool cache_went_with_root(const std::optional<DirIdentity>& root) const;
  // What the loop may do with the cache this turn: use it, nothing (it is
  // refused), or convert everything again (it was made again, is back, or
  // the workers took or made another one since the last look).
  enum class CacheUse { Usable, Refused, MadeAgain };
  CacheUse look_at_cache(const std::optional<DirIdentity>& root);
  // Why everything is converted again, said once in "watch.cache_gone".
  void report_cache_gone(const std::optional<DirIdentity>& root, TreeBase::Look look,
                         bool vanished);
  // Before an inventory, the cache made when it is missing, so that the
  // pin's generation tells what changes it while the inventory runs; false
  // when it cannot be used.
  bool make_cache_for_inventory();
  std::string refused_cache_text(TreeBase::Look look) const;
  // Says why the cache cannot be used, once until it can be again.
  void report_cache_unusable(const std::string& text);
  // The end with exit code 3 once the site lock was lost.
  Step check_lock() const;

  bool stop_requested() const { return stop_.stop->load(); }
  // A stop was requested, or the site lock went to another process.
  bool must_stop() const { return stop_requested() || lock_.lost(); }
  std::chrono::seconds settle() const {
    return std::chrono::seconds(config_.watch ? config_.watch->settle : WatchSettings{}.settle);
  }

  const Config& config_;
  std::shared_ptr<Logger> logger_;
  StopSignal stop_;
  const SiteLock& lock_;

  std::optional<Schedule> schedule_;
  std::optional<Converter> converter_;
  std::pair<WatchSender, WatchReceiver> channel_ = make_watch_channel();
  std::optional<ChangeWatcher> watcher_;
  // The directory root named when its watches were last set up; another
  // identity is another directory (a root link switched to a new release, a
  // root swapped or made again).
  std::optional<DirIdentity> root_watched_;
  // Whether the cache was refused at the last look: nothing was converted or
  // pruned, so everything is converted again once it is usable.
  bool cache_refused_ = false;
  // Whether why the cache cannot be used was said.
  bool cache_reported_ = false;
  // The pin's generation at the loop's last look: another one means that
  // the workers took or made another cache directory meanwhile.
  uint64_t pin_generation_ = 0;
  // What low free space left unconverted: changed paths, and the trigger of
  // an inventory it stopped; and when the space was last looked at for them.
  std::set<fs::path> low_space_paths_;
  std::optional<std::string> low_space_trigger_;
  Instant low_space_checked_{};
  WatchLoop loop_;
  Instant next_{};
  Instant last_check_{};
};

int WatchRun::run() {
  if (Step ended = start()) return ended->code;
  while (!stop_requested()) {
    if (Step ended = turn()) return ended->code;
  }
  return 0;
}

WatchRun::Step WatchRun::check_lock() const {
  // Another process took the lock over as stale: the site is its now.
  if (lock_.lost()) return Ended{3};
  return std::nullopt;
}

WatchRun::Step WatchRun::start() {
  // Watching a large tree takes the longest of the start: the watches are
  // set up while the start is recorded and the converter opens, and are
  // reported after those, in the order of the start.
  root_watched_ = directory_identity(config_.root);
  std::future<WatcherSetUp> watching =
      std::async(std::launch::async | std::launch::deferred,
                 [this, excluded = unwatched_directories(config_)]() mutable {
                   return set_up_watcher(std::move(excluded));
                 });
  record_failure_on_start(config_);
  record_start(config_, std::chrono::system_clock::now());
  state_recorded.store(true);
  install_abort_inventory(stop_, lock_.path(), logger_);

  // The schedule is read before anything can reset the cache, so that a bad
  // pattern never empties the cache and then ends the run.
  auto schedule =
      parse_schedule(config_.watch ? config_.watch->inventory : WatchSettings{}.inventory);
  if (!schedule) {
    set_last_error(schedule.error());
    log_to(*logger_, events::kConfig, {}, schedule.error());
    return Ended{2};
  }
  schedule_ = std::move(*schedule);

  if (Step ended = open_converter_for_run()) return ended;

  loop_.excluded = unwatched_directories(config_);
  keep_watcher(watching.get());

  if (Step ended = run_inventory("start")) return ended;
  next_ = next_inventory_at(*schedule_, monotonic_now());
  log_to(*logger_, events::kWatchSchedule, {},
         "next inventory at " + local_minute_text(next_inventory_local(*schedule_)));
  last_check_ = monotonic_now();
  return std::nullopt;
}

WatchRun::Step WatchRun::open_converter_for_run() {
  auto opened = prepare_converter(config_, logger_);
  if (int* code = std::get_if<int>(&opened)) return Ended{*code};
  converter_.emplace(std::move(std::get<Converter>(opened)));
  if (!conversion_reset_reason(*converter_)) return std::nullopt;

  Result<uint64_t> removed = reset_cache(std::move(*converter_));
  converter_.reset();
  if (!removed) {
    const std::string text = error_text_with_hint(removed.error());
    log_to(*logger_, events::kFsError, {{"error", fmt_core_error(removed.error())}}, text);
    return Ended{exit_code_of(removed.error().kind)};
  }
  log_to(*logger_, events::kWatchRebuild, {{"removed", *removed}},
         "conversion settings changed: removed " + std::to_string(*removed) +
             " variants and marks; converting again");
  opened = prepare_converter(config_, logger_);
  if (int* code = std::get_if<int>(&opened)) return Ended{*code};
  converter_.emplace(std::move(std::get<Converter>(opened)));
  return std::nullopt;
}

WatchRun::WatcherSetUp WatchRun::set_up_watcher(std::vector<fs::path> excluded) const {
  const FileSystemKind kind = probe_filesystem(config_.root);
  if (kind.category == FileSystemCategory::Network) return kind;
  auto watcher = create_watcher(config_.root, std::move(excluded), channel_.first,
                                std::make_shared<const ChangeFilter>(
                                    ChangeFilter{config_.root, build_source_filter(config_)}));
  if (!watcher) return watcher.error();
  return std::move(*watcher);
}

void WatchRun::keep_watcher(WatcherSetUp set_up) {
  const std::string root = display_path(config_.root);
  if (const auto* kind = std::get_if<FileSystemKind>(&set_up)) {
    log_to(*logger_, events::kWatchUnsupported, {{"filesystem", kind->description}},
           root + " is on " + kind->description +
               ", which sends no change notifications for other machines' changes; only the "
               "inventories convert");
    return;
  }
  if (const auto* error = std::get_if<std::string>(&set_up)) {
    log_to(*logger_, events::kWatchUnsupported, {{"error", *error}},
           "cannot watch " + root + ": " + *error + "; only the inventories convert");
    return;
  }
  watcher_.emplace(std::move(std::get<ChangeWatcher>(set_up)));
  // The directories walked later are left out as the loop leaves them out.
  if (watcher_->mode == WatchMode::PerDirectory) watcher_->excluded = loop_.excluded;
  log_to(*logger_, events::kWatchReady, {},
         "watching " + root + " (" + backend_description(*watcher_) + ")");
}

WatchRun::Step WatchRun::turn() {
  if (Step ended = check_lock()) return ended;
  receive_messages();
  const Instant now = monotonic_now();
  if (loop_.pending.size() > kBurstPaths) ask_for_inventory("burst");
  const std::optional<DirIdentity> root = directory_identity(config_.root);
  const CacheUse cache = look_at_cache(root);
  if (cache == CacheUse::MadeAgain) return inventory_step("burst");
  notice_root_switch(root);
  // Only conversion and pruning wait for a refused cache; the rest goes on.
  const bool usable = cache == CacheUse::Usable;
  if (usable && (now >= next_ || loop_.trigger)) {
    return inventory_step(loop_.trigger.value_or("schedule"));
  }
  return quiet_step(now, usable);
}

void WatchRun::receive_messages() {
  WatchReceiver& receiver = channel_.second;
  std::optional<WatchMessage> message = receiver.receive_for(kReceiveWait);
  if (!message) return;
  handle_watch_message(loop_, *message, monotonic_now(), *logger_);
  // What waits now, once: a flood that goes on while these are handled is
  // left for the next turn, so a stop is seen between turns.
  for (const WatchMessage& more : receiver.drain()) {
    handle_watch_message(loop_, more, monotonic_now(), *logger_);
  }
}

void WatchRun::ask_for_inventory(const char* trigger) {
  if (!loop_.trigger) loop_.trigger = trigger;
}

void WatchRun::notice_root_switch(const std::optional<DirIdentity>& root) {
  // Root is another directory now (a new release, a swap, made again after
  // it was gone): its tree has no watches and is new to the records.
  if (!root) {
    root_watched_.reset();
  } else if (root != root_watched_) {
    ask_for_inventory("burst");
  }
}

WatchRun::Step WatchRun::quiet_step(Instant now, bool convert) {
  if (Step ended = settle_step(now, convert)) return ended;
  retry_after_low_space(now);
  free_space_step(now);
  return std::nullopt;
}

WatchRun::Step WatchRun::inventory_step(std::string trigger) {
  loop_.trigger.reset();
  loop_.pending.clear();
  channel_.second.drain();
  // The dropped notifications may have named new directories: every
  // directory without a watch gets one before the inventory converts.
  root_watched_ = directory_identity(config_.root);
  forget_gone_unwatched(loop_);
  if (watcher_) add_root_watches(*watcher_, config_.root, channel_.first, loop_.unwatched);
  if (Step ended = run_inventory(trigger)) return ended;
  next_ = next_inventory_at(*schedule_, monotonic_now());
  return std::nullopt;
}

WatchRun::Step WatchRun::run_inventory(const std::string& trigger) {
  stop_.inventory_running->store(true);
  // Left set: a stop that comes while serve ends still aborts at once.
  if (stop_requested()) return Ended{0};
  const auto started = std::chrono::steady_clock::now();
  loop_.cache_present = make_cache_for_inventory();
  Result<RunStats> stats = perform_inventory(*converter_, trigger);
  stop_.inventory_running->store(false);
  return_free_heap();  // the workers' buffers are freed; idle, the loop needs little
  logger_->flush_log(false);
  if (Step ended = check_lock()) return ended;
  if (!stats) {
    report_inventory_error(*logger_, stats.error());
    if (ends_watcher(stats.error().kind)) return Ended{2};
    return std::nullopt;
  }
  if (Status written = write_last_run(config_, kProgramName, trigger, *stats,
                                      std::chrono::steady_clock::now() - started);
      !written) {
    log_to(*logger_, events::kFsError,
           {{"path", display_path(last_run_path(config_))},
            {"error", fmt_core_error(written.error())}});
  }
  // Each error was logged where it happened; a refused cache said so, and
  // once it is usable again everything is converted again.
  if (stats->cache_refused) cache_reported_ = cache_refused_ = true;
  // An inventory that low space stopped runs again once space is back.
  if (stats->disk_low) {
    low_space_trigger_ = trigger;
  } else {
    low_space_trigger_.reset();
  }
  return std::nullopt;
}

WatchRun::Step WatchRun::settle_step(Instant now, bool convert) {
  for (const fs::path& path : collect_settled(loop_, now, settle())) {
    if (stop_requested()) return std::nullopt;
    if (Step ended = check_lock()) return ended;
    if (convert) {
      settle_path(path);
    } else if (watcher_ && entry_type(path) == EntryType::Directory) {
      add_directory_watches(*watcher_, path, channel_.first, loop_.unwatched);
    }
  }
  return std::nullopt;
}

void WatchRun::settle_path(const fs::path& path) {
  auto key = make_source_key(config_.root, path);
  if (!key) return;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    prune_vanished_path(*key);
  } else if (error) {
    // Unreadable is not gone: a passing refusal must not delete variants.
    log_to(*logger_, events::kFsError,
           {{"path", key->text()},
            {"error", fmt_core_error(CoreError::io(display_path(path), error.value()))}});
  } else if (status.type() == fs::file_type::directory) {
    convert_new_directory(path, *key);
  } else {
    process_path(*key);
  }
}

void WatchRun::prune_vanished_path(const SourceKey& key) {
  if (std::optional<std::string_view> extension = find_source_extension(key);
      extension && has_image_extension(config_, *extension)) {
    process_path(key);
  }
  // A vanished directory: what its images left in the cache goes too. The
  // counterpart is walked from the cache without following links, so a link
  // planted in the cache never leads the removal outside it.
  const fs::path counterpart = config_.cache_dir / key.text();
  for (const SourceKey& original : list_cached_originals_below(*converter_, counterpart,
                                                               key.text())) {
    if (must_stop()) return;  // the next start's inventory prunes the rest
    process_path(original);
  }
  remove_empty_tree_below(converter_->cache_base, counterpart);
}

void WatchRun::convert_new_directory(const fs::path& dir, const SourceKey& key) {
  if (watcher_) add_directory_watches(*watcher_, dir, channel_.first, loop_.unwatched);
  std::vector<SourceKey> keys;
  list_site_images(*converter_, dir, key.text(), keys);
  if (keys.size() > 1 && pool_size(config_.jobs) > 1) return convert_through_pool(keys);
  for (const SourceKey& found : keys) {
    // A stop is not kept waiting for a whole tree; the next start's
    // inventory converts the rest.
    if (must_stop()) return;
    process_path(found);
  }
}

void WatchRun::convert_through_pool(const std::vector<SourceKey>& keys) {
  Result<RunStats> stats = convert_keys(*converter_, keys, stop_.stop);
  return_free_heap();
  if (!stats) {
    log_to(*logger_, events::kFsError, {{"error", fmt_core_error(stats.error())}});
    return;
  }
  // Each error was logged where it happened; a refused cache said so, and
  // once it is usable again everything is converted again.
  if (stats->cache_refused) cache_reported_ = cache_refused_ = true;
  // What low space left is looked at again once space is back; the images
  // already converted are fresh by then.
  if (!stats->disk_low) return;
  for (const SourceKey& key : keys) low_space_paths_.insert(source_path(key, config_.root));
}

void WatchRun::process_path(const SourceKey& key) {
  ImageResult result = process_image(*converter_, key);
  // Its other errors were logged with its key.
  if (const CoreError* error = std::get_if<CoreError>(&result);
      error && error->kind == ErrorKind::CacheBase) {
    report_cache_unusable(fmt_core_error(*error));
  } else if (std::holds_alternative<ImageDiskLow>(result)) {
    low_space_paths_.insert(source_path(key, config_.root));
  }
}

void WatchRun::retry_after_low_space(Instant now) {
  // Looked at once per quiet time; once space is back ("disk.ok"), the paths
  // wait their quiet time again and the stopped inventory runs again.
  if (low_space_paths_.empty() && !low_space_trigger_) return;
  if (now - low_space_checked_ < settle()) return;
  low_space_checked_ = now;
  if (!check_free_space(converter_->disk_monitor, *logger_)) return;
  for (const fs::path& path : low_space_paths_) loop_.pending.try_emplace(path, now);
  low_space_paths_.clear();
  if (low_space_trigger_ && !loop_.trigger) loop_.trigger = std::move(low_space_trigger_);
  low_space_trigger_.reset();
}

bool WatchRun::cache_went_with_root(const std::optional<DirIdentity>& root) const {
  return root != root_watched_ && path_inside(config_.cache_dir, config_.root);
}

void WatchRun::adopt_cache_of_new_root(const std::optional<DirIdentity>& root) {
  if (!root || !cache_went_with_root(root)) return;
  if (entry_type(config_.cache_dir) != EntryType::Directory) return;
  bool missing = false;
  if (auto taken = converter_->cache_base.open(nullptr, missing); !taken) {
    cache_refused_ = true;
    report_cache_unusable(fmt_core_error(taken.error()));
  }
}

bool WatchRun::make_cache_for_inventory() {
  TreeBase& base = converter_->cache_base;
  bool missing = false;
  // Nothing is made in place of a root that is gone (a link being switched).
  const bool made = is_directory_followed(config_.root) &&
                    base.open(&converter_->cache_dir_options, missing).has_value();
  pin_generation_ = base.generation();
  return made;
}

// A link or another user's directory in cache_dir's place is refused, and
// so is a file or a directory the watcher cannot write into; a real
// directory of the watcher's user or root, made by hand or by a deploy, is
// taken as the cache. A cache that vanished, was made again (by hand or by
// the workers) or is usable again after a refusal has everything converted
// again.
WatchRun::CacheUse WatchRun::look_at_cache(const std::optional<DirIdentity>& root) {
  TreeBase& base = converter_->cache_base;
  const bool moved_meanwhile = base.generation() != pin_generation_;
  adopt_cache_of_new_root(root);
  const TreeBase::Look look = base.look();
  if (look == TreeBase::Look::Refused || look == TreeBase::Look::NotDirectory) {
    cache_refused_ = true;
    report_cache_unusable(refused_cache_text(look));
    return CacheUse::Refused;
  }
  if (look == TreeBase::Look::Replaced) {
    bool missing = false;
    if (auto taken = base.open(nullptr, missing); !taken) {  // moves the pin there
      cache_refused_ = true;
      report_cache_unusable(fmt_core_error(taken.error()));
      return CacheUse::Refused;
    }
  }
  pin_generation_ = base.generation();
  const bool vanished = look == TreeBase::Look::Missing && loop_.cache_present;
  const bool again = vanished || moved_meanwhile || look == TreeBase::Look::Replaced;
  if (again) report_cache_gone(root, look, vanished);
  loop_.cache_present = look != TreeBase::Look::Missing;
  if (loop_.cache_present) cache_reported_ = false;
  const bool was_refused = std::exchange(cache_refused_, false);
  return was_refused || again ? CacheUse::MadeAgain : CacheUse::Usable;
}

void WatchRun::report_cache_gone(const std::optional<DirIdentity>& root, TreeBase::Look look,
                                 bool vanished) {
  const std::string cache_dir = display_path(config_.cache_dir);
  const std::string tail = "; converting everything again";
  std::string text = cache_dir +
                     " was moved away, removed or made again while images were converted" + tail;
  if (vanished && cache_went_with_root(root)) {
    // A release switched (ln -sfn removes the root link, then makes it
    // again): the old root's cache went with it.
    const std::string shown_root = display_path(config_.root);
    text = root ? shown_root +
                      " is another directory now, and the old root's cache went with it; " +
                      cache_dir + " under the new root is used, or made" + tail
                : shown_root + " is gone or was moved, and its cache " + cache_dir +
                      " with it; the cache under the root that comes in its place is used, or "
                      "made" + tail;
  } else if (vanished) {
    text = cache_dir + " vanished (a deploy that deletes it?)" + tail;
  } else if (look == TreeBase::Look::Replaced) {
    text = cache_dir + " was made again (a deploy, or a cache cleared by hand?)" + tail;
  }
  log_to(*logger_, events::kWatchCacheGone, {}, text);
}

std::string WatchRun::refused_cache_text(TreeBase::Look look) const {
  const fs::path& cache_dir = config_.cache_dir;
  std::string what = " is now a directory of another user";
  if (look == TreeBase::Look::NotDirectory) {
    what = " is not a directory";
  } else if (std::optional<CoreError> dangling = dangling_link_error(cache_dir)) {
    return fmt_core_error(*dangling) +
           "; nothing is converted or pruned until the directory it names is there again";
  } else if (entry_type(cache_dir) == EntryType::Link) {
    std::error_code error;
    what = " is now a link to " + display_path(fs::weakly_canonical(cache_dir, error));
  }
  return display_path(cache_dir) + what +
         "; nothing is converted or pruned through it until it is removed, and the watcher then "
         "makes the cache again";
}

void WatchRun::report_cache_unusable(const std::string& text) {
  if (std::exchange(cache_reported_, true)) return;
  log_to(*logger_, events::kFsError, {{"error", text}}, text);
}

void WatchRun::free_space_step(Instant now) {
  if (now - last_check_ < kFreeSpaceEvery) return;
  check_free_space(converter_->disk_monitor, *logger_);
  logger_->flush_log(false);
  last_check_ = now;
}

}  // namespace

std::optional<std::string> take_last_error() {
  std::lock_guard<std::mutex> lock(last_error_mutex);
  return std::exchange(last_error_text, std::nullopt);
}

void report_inventory_error(Logger& logger, const CoreError& error) {
  error_text_with_hint(error);
  log_to(logger, events::kFsError, {{"error", fmt_core_error(error)}});
}

std::vector<fs::path> collect_settled(WatchLoop& loop, Instant now, std::chrono::seconds settle) {
  std::vector<fs::path> settled;
  for (auto it = loop.pending.begin(); it != loop.pending.end();) {
    if (now - it->second >= settle) {
      settled.push_back(it->first);
      it = loop.pending.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(settled.begin(), settled.end());
  return settled;
}

int serve(Config config, std::string config_text, std::shared_ptr<Logger> logger, StopSignal stop,
          std::string version) {
  state_recorded.store(false);
  (void)take_last_error();
  map_large_blocks();  // a long run keeps no pixel buffers in its arenas
  log_to(*logger, events::kStart, {{"version", version}, {"config", config_text}},
         kProgramName + (" " + version) + " (" + config_text + ")");

  int result = 0;
  std::optional<SiteLock> lock;
  if (Result<SiteLock> acquired = acquire_site_lock(config, *logger); !acquired) {
    const std::string text = error_text_with_hint(acquired.error());
    const bool locked = acquired.error().kind == ErrorKind::Locked;
    log_to(*logger, locked ? events::kWatchLocked : events::kFsError,
           {{"error", fmt_core_error(acquired.error())}}, text);
    result = exit_code_of(acquired.error().kind);
  } else {
    lock.emplace(std::move(*acquired));
    result = WatchRun(config, logger, stop, *lock).run();
  }

  // The stop is recorded while the lock is still held, so that a watcher
  // starting meanwhile never finds its own run shown as stopped.
  std::optional<std::string> error = take_last_error();
  if (result != 3 && state_recorded.load()) {
    record_stop(config, result, result != 0 ? error : std::nullopt,
                std::chrono::system_clock::now());
  }
  lock.reset();
  logger->log_last_event(make_log_event(events::kStop, {{"exit_code", result}}, "stopped"));
  return result;
}

}  // namespace tess
