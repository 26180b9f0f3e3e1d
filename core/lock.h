// The site lock: a lock file created exclusively that names its holder, so
// that one process of the family works on a site at a time. A holder is stale
// when its file was not refreshed for 300 s (or is dated 300 s ahead), or
// when it names a process of this host that is gone; a stale lock is taken
// over. A heartbeat thread refreshes the files this process holds every 60 s,
// but only a file that still names this holder's token: one that names
// another holder marks the lock lost (looked for every second), and the
// process must stop working.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/files/directories.h"
#include "core/platform.h"

namespace tess {

using TimePoint = std::chrono::system_clock::time_point;

struct LockHolder {
  uint32_t pid = 0;  // 0 when the file gives none
  std::string host;
  std::string token;
  std::optional<std::string> path;
  bool operator==(const LockHolder&) const = default;
};

// What the lock asks of the operating system.
class LockHost {
 public:
  virtual ~LockHost() = default;
  virtual std::string host_name() const = 0;
  virtual uint32_t process_id() const = 0;
  virtual bool is_process_alive(uint32_t pid) const = 0;
};

// The running system's host (computed once per process).
const LockHost& system_lock_host();
// The host name by the platform's rules: COMPUTERNAME on Windows ("localhost"
// when unset), the system's host name elsewhere.
std::string system_host_name(Platform platform);

// Whether a held lock was lost: the heartbeat found its file naming another
// holder (another process took it over as stale). Shared by the SiteLock, the
// process's registry of held locks and whoever watches it; any thread.
class LockState {
 public:
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // Tells `reporter` (at once when the lock is lost already) the new holder,
  // once; an empty function stops the reports.
  void on_lost(std::function<void(const LockHolder& new_holder)> reporter);
  // Marks the lock lost to `new_holder`; only the first call reports.
  void mark_lost(const LockHolder& new_holder);

 private:
  std::atomic<bool> lost_{false};
  std::mutex mutex_;  // guards the two below; held while the reporter runs
  std::optional<LockHolder> new_holder_;
  std::function<void(const LockHolder&)> reporter_;
};

// A held lock; destroying it releases the file when it still names this holder.
class SiteLock {
 public:
  SiteLock(std::filesystem::path path, LockHolder holder,
           std::optional<std::pair<LockHolder, std::string>> taken_over,
           std::shared_ptr<LockState> state);
  ~SiteLock();
  SiteLock(const SiteLock&) = delete;
  SiteLock& operator=(const SiteLock&) = delete;
  SiteLock(SiteLock&& other) noexcept;
  SiteLock& operator=(SiteLock&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const LockHolder& holder() const { return holder_; }
  // The holder removed as stale during the acquisition, with the reason.
  const std::optional<std::pair<LockHolder, std::string>>& taken_over() const {
    return taken_over_;
  }
  // Whether the heartbeat found the lock file naming another holder: the
  // site is no longer ours, and work on it must stop (the watcher ends with
  // exit code 3). Once lost, a lock stays lost.
  bool lost() const { return state_->lost(); }
  // Tells `reporter`, once and on the heartbeat thread, who holds the lock
  // file now that it is lost. Whatever the reporter uses must outlive this
  // SiteLock: the destructor stops the reports before it returns.
  void on_lost(std::function<void(const LockHolder& new_holder)> reporter) {
    state_->on_lost(std::move(reporter));
  }

 private:
  std::filesystem::path path_;
  LockHolder holder_;
  std::optional<std::pair<LockHolder, std::string>> taken_over_;
  std::shared_ptr<LockState> state_;
  bool owns_ = true;
};

struct LockAcquired {
  SiteLock lock;
};
struct LockHeld {
  LockHolder holder;
};
struct LockFailed {
  CoreError error;
};
using LockOutcome = std::variant<LockAcquired, LockHeld, LockFailed>;

// Takes the lock file, judging an existing holder against `now`.
LockOutcome acquire_lock_file(const std::filesystem::path& lock_path,
                              const std::optional<std::string>& path_text,
                              const DirOptions& options, TimePoint now);
LockOutcome acquire_lock_file_with(const std::filesystem::path& lock_path,
                                   const std::optional<std::string>& path_text,
                                   const DirOptions& options, TimePoint now,
                                   const LockHost& host);

// The holder named in a lock file; none when it cannot be read as UTF-8.
std::optional<LockHolder> read_lock_holder(const std::filesystem::path& lock_path);
// The same, but a file that is there and cannot be read gives its error.
Result<std::optional<LockHolder>> read_lock_file(const std::filesystem::path& lock_path);
// Parses the text of a lock file.
LockHolder parse_lock_holder(std::string_view text);
// The lock file's text for a holder.
std::string lock_file_text(const LockHolder& holder);

// Why the holder is stale; none when it is live.
std::optional<std::string> judge_lock_holder(const std::filesystem::path& lock_path,
                                             const LockHolder& holder, TimePoint now);
std::optional<std::string> judge_lock_holder_with(const std::filesystem::path& lock_path,
                                                  const LockHolder& holder, TimePoint now,
                                                  const LockHost& host);
// Why the holder is stale by the age of its file's modification time.
std::optional<std::string> stale_by_age(const std::filesystem::path& lock_path,
                                        const LockHolder& holder, TimePoint now);

// "pid {} on {}", or "an unknown process" for pid 0.
std::string describe_lock_holder(const LockHolder& holder);

// Starts the heartbeat thread the first time it is called in the process.
void start_lock_heartbeat();
// The heartbeat's body: every 60 s refresh_held_locks, and every second in
// between a look at the held files for another holder (which marks that
// lock lost); never returns.
[[noreturn]] void run_lock_heartbeat();
[[noreturn]] void lock_heartbeat_entry();
// One heartbeat: sets the modification time of every held lock file that
// names its holder's token to now; a file naming another holder marks that
// lock lost instead and is left alone.
void refresh_held_locks();
// Whether this process holds the lock file.
bool holds_lock(const std::filesystem::path& lock_path);
// The state of a lock file this process holds, for whoever works under the
// lock without holding the SiteLock (an inventory); none when it is not held.
std::shared_ptr<const LockState> held_lock_state(const std::filesystem::path& lock_path);

inline constexpr const char* kHeartbeatThreadName = "tessaline-lock-heartbeat";

}  // namespace tess
