/*
 * Takes, keeps and releases a lock file that names its holder by pid, host and token. Acquisition
 * creates the file exclusively; when it already exists, its holder is judged by the file's age and
 * by whether its process lives, and a stale file is deleted before the next attempt. A lock that
 * was won enters a process-wide registry, which a detached thread copies at intervals to refresh
 * the files or to mark a LockState lost. The registry entry and the SiteLock share that LockState,
 * so a loss seen by the thread reaches the lock's owner. The token in the file decides whether a
 * refresh or a release still applies to it.
 */
#include "core/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/values.h"
#include "core/files/file_handle.h"
#include "core/files/whole_file.h"
#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Five heartbeat intervals, so a live holder can miss several refreshes in a row before its file
// looks abandoned. The interval below has to stay well under this limit. The same limit applies to
// files dated in the future.
constexpr auto kStaleAfter = std::chrono::seconds(300);
constexpr auto kHeartbeatInterval = std::chrono::seconds(60);
// How often the heartbeat reads the held files for a holder that took one
// over: soon after a pause or a clock step, not at the next refresh.
constexpr auto kTakeoverCheckInterval = std::chrono::seconds(1);

// Second half of a token: two tokens made by this process at the same clock reading still differ.
std::atomic<uint64_t> token_counter{0};

// The lock files this process holds, each with the token written into it.
// Acquisition adds, release removes, the heartbeat copies; all under the mutex.
struct HeldLock {
  fs::path path;
  std::string token;
  // Shared with the SiteLock, so a heartbeat working on a copy of this entry keeps the state alive
  // when the lock is released meanwhile.
  std::shared_ptr<LockState> state;
};

struct HeldLocks {
  std::mutex mutex;
  std::vector<HeldLock> locks;
};

// Never destroyed: the detached heartbeat thread may still use it while the
// process exits.
HeldLocks& held_locks() {
  static HeldLocks* const registry = new HeldLocks;
  return *registry;
}

void register_held(const fs::path& path, const std::string& token,
                   std::shared_ptr<LockState> state) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  held.locks.push_back({path, token, std::move(state)});
}

// Needs token and path to match, so an entry for the same path under another token stays. Finding
// no entry is not an error.
void unregister_held(const fs::path& path, const std::string& token) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  auto it = std::ranges::find_if(
      held.locks, [&](const HeldLock& l) { return l.token == token && same_path(l.path, path); });
  if (it != held.locks.end()) held.locks.erase(it);
}

// Whether this process holds the lock file under that very token.
bool holds_lock_token(const fs::path& path, const std::string& token) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  return std::ranges::any_of(
      held.locks, [&](const HeldLock& l) { return l.token == token && same_path(l.path, path); });
}

// One lock file's heartbeat: refreshed (when `touch`) while it names our
// token; marked lost when it names another holder; left alone when it is
// gone or unreadable.
void check_lock_file(const HeldLock& lock, bool touch) {
  // One descriptor serves both the read and the refresh, so the time is set on the very file whose
  // token was read, even if the path names a new file by then. Without O_CREAT a vanished file is
  // not brought back.
  const FileHandle fd(::open(lock.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return;
  std::array<char, 16384> buffer{};
  const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
  // An empty file names nobody, for example one that was created and not yet written, so it does
  // not count as a loss.
  if (got <= 0) return;
  const std::string_view text(buffer.data(), static_cast<size_t>(got));
  if (!is_valid_utf8(text)) return;
  const LockHolder holder = parse_lock_holder(text);
  if (holder.token == lock.token) {
    if (!touch) return;
    // Only the modification time tells staleness; the access time is left as it is.
    const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{0, UTIME_NOW}};
    ::futimens(fd.get(), times.data());
  } else if (!holder.token.empty()) {
    lock.state->mark_lost(holder);
  }
}

// Nanoseconds since the epoch, a dash and the counter, for example "1700000000000000000-3". A
// clock set before the epoch gives 0 for the first part.
std::string new_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(token_counter.fetch_add(1));
}

// Gives 0, which stands for no pid, unless the text is decimal digits after at most one plus sign.
// "+42" gives 42; "-1" and "+" give 0; "4294967296" gives 0 because from_chars finds it out of
// range for 32 bits.
uint32_t parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() ? pid : 0;
}

std::optional<TimePoint> modification_time(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

// The holder of a lock file that exists. A file that does not read as text
// (damaged, not UTF-8) names an unknown process: it goes stale by its age
// like any other instead of locking the site out for good.
std::optional<LockHolder> read_existing_holder(const fs::path& lock_path) {
  // The read gives none for a missing file and for an unreadable one alike; the modification time
  // tells the two apart. The empty holder has pid 0, so only its file's age can make it stale.
  if (auto holder = read_lock_holder(lock_path)) return holder;
  if (modification_time(lock_path)) return LockHolder{};
  return std::nullopt;
}

// Deletes a file judged stale, unless it names another holder by now.
void remove_stale_lock(const fs::path& lock_path, const LockHolder& judged) {
  // Read again because the file may have been replaced since it was judged; a new holder's token
  // differs and its file stays. A file that is still damaged compares equal through the two empty
  // tokens and can be removed.
  const auto current = read_existing_holder(lock_path);
  if (current && current->token == judged.token) ::unlink(lock_path.c_str());
}

// Creates the lock file exclusively with our holder; errno of the creation
// is kept for the caller when nothing was created.
enum class CreateResult { Created, Exists, Failed };

CreateResult create_lock_file(const fs::path& lock_path, const LockHolder& holder,
                              const DirOptions& options, CoreError& error) {
  // O_EXCL lets the file system decide the race: of several processes creating the file at once,
  // one gets a descriptor and the others get EEXIST.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        options.file_mode & 07777);
  if (fd < 0) {
    if (errno == EEXIST) return CreateResult::Exists;
    error = CoreError::io(lock_path.string(), errno);
    return CreateResult::Failed;
  }
  Status status = write_fd(fd, lock_path, lock_file_text(holder));
  // The umask can take bits away from the mode given to open, so the mode is applied once more on
  // the open file.
  if (status) status = apply_mode_and_group(fd, lock_path, options.file_mode, options.group);
  // The descriptor is closed whatever happened before. A close error counts only when nothing
  // failed earlier, so the first error is the one reported.
  if (::close(fd) != 0 && status) status = std::unexpected(CoreError::io(lock_path.string(), errno));
  if (!status) {
    // A half-written lock file would lock the site out until it went stale.
    ::unlink(lock_path.c_str());
    error = status.error();
    return CreateResult::Failed;
  }
  return CreateResult::Created;
}

class SystemLockHost final : public LockHost {
 public:
  std::string host_name() const override {
    static const std::string name = system_host_name(kBuildPlatform);
    return name;
  }
  uint32_t process_id() const override { return static_cast<uint32_t>(::getpid()); }
  bool is_process_alive(uint32_t pid) const override {
    // kill treats 0 and negative numbers as process groups, so pid 0 and values too large for
    // pid_t must not reach it. Signal 0 delivers nothing and only checks that the process exists.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    // EPERM: the process exists but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
};

}  // namespace

const LockHost& system_lock_host() {
  static const SystemLockHost host;
  return host;
}

std::string system_host_name(Platform platform) {
  if (platform == Platform::Windows) {
    const char* value = std::getenv("COMPUTERNAME");
    return value != nullptr && is_valid_utf8(value) ? std::string(value) : "localhost";
  }
  std::array<char, 256> buffer{};
  // The last byte is held back and stays zero, so the buffer is terminated even when the name
  // fills it.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "localhost";
  return std::string(buffer.data());
}

std::string lock_file_text(const LockHolder& holder) {
  std::string text = "pid=" + std::to_string(holder.pid) + "\nhost=" + holder.host +
                     "\ntoken=" + holder.token + "\n";
  if (holder.path) text += "path=" + *holder.path + "\n";
  return text;
}

// Takes the lines in any order. Lines without '=' and unknown keys are skipped, a repeated key
// overwrites the earlier value, and a missing key keeps its default. Keys must match exactly:
// "PID=42" leaves the pid at 0.
LockHolder parse_lock_holder(std::string_view text) {
  LockHolder holder;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A carriage return is dropped only as part of a line ending; on a last line without a newline
    // it stays in the line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "pid") {
      holder.pid = parse_pid(trim_unicode(value));
    } else if (key == "host") {
      holder.host = trim_unicode(value);
    } else if (key == "token") {
      holder.token = trim_unicode(value);
    } else if (key == "path") {
      // Not trimmed, as spaces can belong to a path. The line was split at its first '=', so later
      // ones stay in the value.
      holder.path = std::string(value);
    }
  }
  return holder;
}

std::optional<LockHolder> read_lock_holder(const fs::path& lock_path) {
  // Drops the error, so callers cannot tell a file that failed to read from one that is missing.
  Result<std::optional<LockHolder>> holder = read_lock_file(lock_path);
  return holder ? *holder : std::nullopt;
}

Result<std::optional<LockHolder>> read_lock_file(const fs::path& lock_path) {
  Result<std::optional<std::string>> text = read_file_text(lock_path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || !is_valid_utf8(**text)) return std::nullopt;
  return parse_lock_holder(**text);
}

std::string describe_lock_holder(const LockHolder& holder) {
  if (holder.pid == 0) return "an unknown process";
  return "pid " + std::to_string(holder.pid) + " on " + holder.host;
}

// Ages are cut to whole seconds: 299.9 s counts as 299 and is live, 300 s is stale. A file without
// a modification time, such as one just deleted, gives no reason.
std::optional<std::string> stale_by_age(const fs::path& lock_path, const LockHolder& holder,
                                        TimePoint now) {
  const auto modified = modification_time(lock_path);
  if (!modified) return std::nullopt;
  if (now >= *modified) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *modified);
    if (age >= kStaleAfter) {
      return "not refreshed for " + std::to_string(age.count()) + "s (held by " +
             describe_lock_holder(holder) + ")";
    }
    return std::nullopt;
  }
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*modified - now);
  // Without this a file dated far ahead would look fresh until the clock caught up with it.
  // Smaller leads, as between hosts whose clocks differ a little, count as live.
  if (ahead >= kStaleAfter) {
    return "refreshed " + std::to_string(ahead.count()) +
           "s in the future: the clock was set back (held by " + describe_lock_holder(holder) +
           ")";
  }
  return std::nullopt;
}

std::optional<std::string> judge_lock_holder(const fs::path& lock_path, const LockHolder& holder,
                                             TimePoint now) {
  return judge_lock_holder_with(lock_path, holder, now, system_lock_host());
}

std::optional<std::string> judge_lock_holder_with(const fs::path& lock_path,
                                                  const LockHolder& holder, TimePoint now,
                                                  const LockHost& host) {
  // Age comes first because it applies to any holder, also one on another host or without a pid.
  // The later checks ask this system about a pid, which means something only when the file names
  // this host.
  if (auto reason = stale_by_age(lock_path, holder, now)) return reason;
  if (holder.pid == 0 || holder.host != host.host_name()) return std::nullopt;
  // Our own pid with a token this process does not hold there: an earlier
  // process with the same pid (a restarted container) left it.
  if (holder.pid == host.process_id() && !holds_lock_token(lock_path, holder.token)) {
    return "process " + std::to_string(holder.pid) +
           " is this process, which does not hold the lock";
  }
  if (!host.is_process_alive(holder.pid)) {
    return "process " + std::to_string(holder.pid) + " no longer exists";
  }
  return std::nullopt;
}

LockOutcome acquire_lock_file(const fs::path& lock_path,
                              const std::optional<std::string>& path_text,
                              const DirOptions& options, TimePoint now) {
  return acquire_lock_file_with(lock_path, path_text, options, now, system_lock_host());
}

LockOutcome acquire_lock_file_with(const fs::path& lock_path,
                                   const std::optional<std::string>& path_text,
                                   const DirOptions& options, TimePoint now,
                                   const LockHost& host) {
  LockHolder ours{host.process_id(), host.host_name(), new_token(), path_text};
  std::optional<std::pair<LockHolder, std::string>> taken_over;
  // Bounds the loop when other processes keep replacing the file. An attempt either returns or
  // starts over because the file vanished, was replaced or was judged stale. The token and `now`
  // stay the same throughout.
  for (int attempt = 0; attempt < 3; ++attempt) {
    CoreError error;
    switch (create_lock_file(lock_path, ours, options, error)) {
      case CreateResult::Failed:
        return LockFailed{std::move(error)};
      case CreateResult::Created: {
        // Another process that judged an earlier holder stale may have
        // deleted and replaced our file in the meantime.
        const auto written = read_lock_holder(lock_path);
        if (!written || written->token != ours.token) continue;
        auto state = std::make_shared<LockState>();
        // Registered only once the file is known to carry our token, and under that token, so that
        // judge_lock_holder_with recognizes the lock as held by this process.
        register_held(lock_path, ours.token, state);
        start_lock_heartbeat();
        return LockAcquired{
            SiteLock(lock_path, std::move(ours), std::move(taken_over), std::move(state))};
      }
      case CreateResult::Exists:
        break;
    }
    // The file may have vanished since the failed creation, and then the next attempt can create
    // it. A file that its creator has not filled yet reads as a holder without pid or token and,
    // being fresh, counts as held.
    const auto holder = read_existing_holder(lock_path);
    if (!holder) continue;
    auto reason = judge_lock_holder_with(lock_path, *holder, now, host);
    if (!reason) return LockHeld{*holder};
    remove_stale_lock(lock_path, *holder);
    // When several attempts meet a stale holder, the last one is kept.
    taken_over.emplace(*holder, std::move(*reason));
  }
  // Out of attempts: whoever is in the file now is reported as the holder without being judged
  // again.
  if (auto holder = read_existing_holder(lock_path)) return LockHeld{*holder};
  return LockFailed{CoreError::io_message(lock_path.string(), "the lock kept changing hands")};
}

// The reporter runs with mutex_ held, here and in mark_lost. It must not call on_lost on the same
// state or destroy the SiteLock, since both would wait for that mutex.
void LockState::on_lost(std::function<void(const LockHolder&)> reporter) {
  std::lock_guard guard(mutex_);
  reporter_ = std::move(reporter);
  if (new_holder_ && reporter_) {
    // The exchange empties reporter_ before the call, so the same reporter cannot be called again
    // by a later mark_lost.
    std::exchange(reporter_, nullptr)(*new_holder_);
  }
}

void LockState::mark_lost(const LockHolder& new_holder) {
  std::lock_guard guard(mutex_);
  if (new_holder_) return;
  new_holder_ = new_holder;
  // Set before the report, so a reporter that asks lost() gets true.
  lost_.store(true, std::memory_order_release);
  if (reporter_) std::exchange(reporter_, nullptr)(new_holder);
}

SiteLock::SiteLock(fs::path path, LockHolder holder,
                   std::optional<std::pair<LockHolder, std::string>> taken_over,
                   std::shared_ptr<LockState> state)
    : path_(std::move(path)),
      holder_(std::move(holder)),
      taken_over_(std::move(taken_over)),
      state_(std::move(state)) {}

// The source gives up ownership, so its destructor touches neither the file nor the registry;
// otherwise moving the lock into a LockOutcome would release it. The state is copied, not moved,
// so lost() still works on the source.
SiteLock::SiteLock(SiteLock&& other) noexcept
    : path_(std::move(other.path_)),
      holder_(std::move(other.holder_)),
      taken_over_(std::move(other.taken_over_)),
      state_(other.state_),
      owns_(std::exchange(other.owns_, false)) {}

SiteLock::~SiteLock() {
  if (!owns_) return;
  // Waits for a report in progress, because the mutex is held while a reporter runs. After this
  // line none can start, so what the reporter uses may go away.
  state_->on_lost(nullptr);
  unregister_held(path_, holder_.token);
  // After a takeover the file carries another token and belongs to its new holder, so it stays.
  const auto current = read_lock_holder(path_);
  if (current && current->token == holder_.token) ::unlink(path_.c_str());
}

// Compares the path alone: a lock marked lost still counts as held until its SiteLock is
// destroyed.
bool holds_lock(const fs::path& lock_path) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  return std::ranges::any_of(held.locks,
                             [&](const HeldLock& l) { return same_path(l.path, lock_path); });
}

// The pointer is to const, so callers can ask lost() but cannot mark the lock or replace its
// reporter. It stays valid after the release.
std::shared_ptr<const LockState> held_lock_state(const fs::path& lock_path) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  auto it = std::ranges::find_if(held.locks,
                                 [&](const HeldLock& l) { return same_path(l.path, lock_path); });
  return it == held.locks.end() ? nullptr : it->state;
}

namespace {

// Works on a copy so that the registry mutex is free during file access and reports; a slow disk
// does not hold up acquisitions, and a reporter may call holds_lock.
void check_held_locks(bool touch) {
  std::vector<HeldLock> locks;
  {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    locks = held.locks;
  }
  for (const HeldLock& lock : locks) {
    if (!lock.state->lost()) check_lock_file(lock, touch);
  }
}

}  // namespace

void refresh_held_locks() { check_held_locks(true); }

void run_lock_heartbeat() {
  auto next_refresh = std::chrono::steady_clock::now() + kHeartbeatInterval;
  for (;;) {
    std::this_thread::sleep_for(kTakeoverCheckInterval);
    const bool touch = std::chrono::steady_clock::now() >= next_refresh;
    // Counted from now and not from the missed deadline, so a long pause is followed by one
    // refresh instead of a burst.
    if (touch) next_refresh = std::chrono::steady_clock::now() + kHeartbeatInterval;
    check_held_locks(touch);
  }
}

void lock_heartbeat_entry() { run_lock_heartbeat(); }

void start_lock_heartbeat() {
  static std::once_flag started;
  // The exception is caught inside the callable, so call_once counts a failed start as done and
  // later calls do not try again.
  std::call_once(started, [] {
    try {
      std::thread thread(lock_heartbeat_entry);
      // Linux keeps 15 bytes of a thread name.
      const std::string name = std::string(kHeartbeatThreadName).substr(0, 15);
      ::pthread_setname_np(thread.native_handle(), name.c_str());
      // The loop never returns, so the thread cannot be joined, and destroying a std::thread that
      // is still joinable would end the process.
      thread.detach();
    } catch (const std::system_error&) {
      // Without a heartbeat the lock still works until it looks stale.
    }
  });
}

}  // namespace tess
