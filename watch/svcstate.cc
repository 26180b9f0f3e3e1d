/*
 * Keeps a JSON record of the watcher's starts and stops and works out its status from it. Each
 * recording function loads the whole state, changes its own keys and writes everything back. At
 * start, record_failure_on_start has to come first, because record_start sets `stopped` to null
 * and the failure would be lost. watcher_status reads no file: it combines a loaded state with
 * what the caller knows of the site lock, and its result feeds both the JSON and the text output.
 * Values of an unexpected type count as absent.
 */
#include "watch/svcstate.h"

#include <unistd.h>

#include <limits>

#include "cli/figures.h"
#include "core/files/atomic_write.h"
#include "core/files/directories.h"
#include "core/files/whole_file.h"
#include "core/log/log_line.h"

namespace tess {
namespace {

// A start counts as recent when it lies at most 600 s before now.
constexpr uint64_t kRecentSeconds = 601;
// More recent starts than this mean a service that keeps restarting.
constexpr uint64_t kRestartingStarts = 2;
// Also the highest count of recent starts that a file written by record_start can give.
constexpr size_t kKeptStarts = 10;

// The value when it is an integer of the signed 64-bit range.
std::optional<int64_t> signed_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    // Beyond this limit the cast would wrap: 18446744073709551615 would become -1 and pass for an
    // exit code.
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// A number can be held as signed and still be 0 or more, so both kinds are accepted; -5, 1.5 and
// "x" give none.
std::optional<uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
  return std::nullopt;
}

uint64_t unix_seconds(SystemTime time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // A time before 1970 gives 0, since the cast would turn a negative count into a huge one.
  return seconds < 0 ? 0 : uint64_t(seconds);
}

// The state as an object to set keys in: a missing file, or one that does
// not hold an object, starts a new one.
Json state_object(const Config& config) {
  std::optional<Json> state = load_service_state(config);
  return state && state->is_object() ? std::move(*state) : Json::object();
}

// The pointer leads into `object` and holds only while that is neither changed nor destroyed. A
// key whose value is null gives a pointer to that null, not nullptr, so callers test for both.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::filesystem::path service_state_path(const std::filesystem::path& state_dir) {
  return state_dir / "watch.json";
}

std::optional<Json> load_service_state(const Config& config) {
  Result<std::optional<std::string>> text = read_file_text(service_state_path(config.state_dir));
  if (!text || !*text) return std::nullopt;
  return parse_json_text(**text);
}

void save_service_state(const std::filesystem::path& state_dir, const Json& value) {
  const std::string text = pretty_json(value) + "\n";
  WriteOptions options;
  options.dir_options = state_dir_options();
  options.bytes = text;
  (void)write_atomic(service_state_path(state_dir), options);
}

// Writes only when there is a failed stop to keep; a missing or unusable file is neither created
// nor replaced here.
void record_failure_on_start(const Config& config) {
  std::optional<Json> state = load_service_state(config);
  if (!state || !state->is_object()) return;
  const Json* stopped = member(*state, "stopped");
  if (stopped == nullptr) return;
  const Json* code = member(*stopped, "exit_code");
  if (code == nullptr) return;
  const std::optional<int64_t> exit_code = signed_integer(*code);
  // A clean stop ends here and leaves an older `last_failure` in place. In the assignment below,
  // the right side is evaluated first, so the stop is copied before a new key is inserted, which
  // may move the members that `stopped` points into.
  if (!exit_code || *exit_code == 0) return;
  (*state)["last_failure"] = Json(*stopped);
  save_service_state(config.state_dir, *state);
}

void record_start(const Config& config, SystemTime now) {
  Json state = state_object(config);
  Json starts = Json::array();
  if (const Json* old = member(state, "starts"); old != nullptr && old->is_array()) {
    for (const Json& entry : *old) {
      if (std::optional<uint64_t> t = non_negative_integer(entry)) starts.push_back(*t);
    }
  }
  // The new start goes last and trimming takes from the front, so the newest stay: with 7, 100,
  // 200 and so on up to 1100, twelve in all, 7 and 100 are dropped.
  starts.push_back(unix_seconds(now));
  while (starts.size() > kKeptStarts) starts.erase(starts.begin());
  state["starts"] = std::move(starts);
  state["pid"] = uint64_t(::getpid());
  state["started"] = format_utc_timestamp(now);
  // An earlier stop left here would make watcher_status report this run as not running.
  state["stopped"] = nullptr;
  save_service_state(config.state_dir, state);
}

// `pid` and `started` stay as they are, since a `stopped` that is not null is enough for
// watcher_status to see the run as over. Without a usable file the new object holds `stopped`
// alone.
void record_stop(const Config& config, int exit_code, const std::optional<std::string>& error,
                 SystemTime now) {
  Json state = state_object(config);
  Json stopped = Json::object();
  stopped["at"] = format_utc_timestamp(now);
  stopped["exit_code"] = exit_code;
  stopped["error"] = error ? Json(*error) : Json(nullptr);
  state["stopped"] = std::move(stopped);
  save_service_state(config.state_dir, state);
}

std::optional<std::string> describe_failure(const Json& stop) {
  const Json* code = member(stop, "exit_code");
  const std::optional<int64_t> exit_code = code != nullptr ? signed_integer(*code) : std::nullopt;
  if (!exit_code || *exit_code == 0) return std::nullopt;
  const Json* at = member(stop, "at");
  const Json* error = member(stop, "error");
  std::string text = at != nullptr && at->is_string() ? at->get<std::string>() : "?";
  // watcher_status_lines looks for ", exit code " to find the end of the time, so the two must
  // change together.
  text += ", exit code " + std::to_string(*exit_code);
  if (error != nullptr && error->is_string()) text += ": " + error->get<std::string>();
  return text;
}

WatcherStatus watcher_status(const std::optional<Json>& state, bool lock_held, uint32_t holder_pid,
                             SystemTime now) {
  WatcherStatus status;
  if (!state || !state->is_object()) return status;
  std::optional<uint32_t> recorded_pid;
  if (const Json* pid = member(*state, "pid")) {
    const std::optional<uint64_t> n = non_negative_integer(*pid);
    // A larger number is ignored rather than cut to 32 bits, where 4294967373 would become 77 and
    // could match a holder.
    if (n && *n <= std::numeric_limits<uint32_t>::max()) recorded_pid = uint32_t(*n);
  }
  const Json* stopped = member(*state, "stopped");
  const bool stop_recorded = stopped != nullptr && !stopped->is_null();
  // The record alone is not enough: a process that was killed leaves `stopped` null, so the lock
  // must be held too, and by the recorded pid, as another process may hold it.
  status.running = recorded_pid && !stop_recorded && lock_held && holder_pid == *recorded_pid;

  if (const Json* starts = member(*state, "starts"); starts != nullptr && starts->is_array()) {
    const uint64_t now_seconds = unix_seconds(now);
    for (const Json& entry : *starts) {
      const std::optional<uint64_t> t = non_negative_integer(entry);
      // A start later than now, as after the clock was set back, counts as 0 seconds old instead
      // of wrapping around to a huge age. An age of 600 is counted, 601 is not.
      if (t && (*t > now_seconds ? 0 : now_seconds - *t) < kRecentSeconds) ++status.starts_last_10_minutes;
    }
  }
  if (stop_recorded) status.last_failure = describe_failure(*stopped);
  // The latest stop comes first; the older `last_failure` is used only when that stop was clean,
  // missing or not describable.
  if (!status.last_failure) {
    if (const Json* failure = member(*state, "last_failure"); failure != nullptr && failure->is_object()) {
      status.last_failure = describe_failure(*failure);
    }
  }
  if (status.running) {
    status.pid = recorded_pid;
    if (const Json* started = member(*state, "started"); started != nullptr && started->is_string()) {
      status.since = started->get<std::string>();
    }
  }
  return status;
}

Json watcher_status_json(const WatcherStatus& status) {
  Json object = Json::object();
  object["running"] = status.running;
  object["pid"] = status.pid ? Json(*status.pid) : Json(nullptr);
  object["since"] = status.since ? Json(*status.since) : Json(nullptr);
  object["starts_last_10_minutes"] = status.starts_last_10_minutes;
  object["restarting"] = status.starts_last_10_minutes > kRestartingStarts;
  object["last_failure"] = status.last_failure ? Json(*status.last_failure) : Json(nullptr);
  return object;
}

std::vector<std::string> watcher_status_lines(const WatcherStatus& status) {
  std::vector<std::string> lines;
  const bool restarting = status.starts_last_10_minutes > kRestartingStarts;
  if (status.running) {
    lines.push_back("the watcher is running (pid " + (status.pid ? std::to_string(*status.pid) : "?") +
                    ", since " + (status.since ? display_utc_text(*status.since) : "?") + ")");
  } else {
    lines.push_back("the watcher is not running");
  }
  if (restarting) {
    lines.push_back("  it started " + std::to_string(status.starts_last_10_minutes) +
                    " times in the last 10 minutes: the service keeps failing and restarting");
  }
  // While the watcher runs steadily an old failure is left out of the lines, though the JSON still
  // carries it.
  if (status.last_failure && (!status.running || restarting)) {
    const std::string& text = *status.last_failure;
    const size_t split = text.find(", exit code ");
    // Only the time before the split is converted for display; the exit code and error text stay
    // as recorded.
    const std::string shown = split == std::string::npos
                                  ? display_utc_text(text)
                                  : display_utc_text(std::string_view(text).substr(0, split)) + text.substr(split);
    lines.push_back("  last failure: " + shown);
  }
  return lines;
}

}  // namespace tess
