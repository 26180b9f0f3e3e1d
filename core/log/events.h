// The vocabulary of the event log: every event the program logs, with its
// name and level, and the one helper that logs an event with its fields and
// message. No event name is written as a literal anywhere else.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log_event.h"

namespace tess {

class Logger;

// One kind of event: its dotted name (or one of the bare names "start",
// "stop", "prune", "config") and the level it is always logged at.
struct Event {
  std::string_view name;
  LogLevel level;
};

namespace events {

// The life of the watcher.
inline constexpr Event kStart{"start", LogLevel::Info};
inline constexpr Event kStop{"stop", LogLevel::Info};
inline constexpr Event kConfig{"config", LogLevel::Error};  // the schedule does not parse
inline constexpr Event kWatchLocked{"watch.locked", LogLevel::Error};
inline constexpr Event kWatchHint{"watch.hint", LogLevel::Info};
inline constexpr Event kWatchRebuild{"watch.rebuild", LogLevel::Info};
inline constexpr Event kWatchUnsupported{"watch.unsupported", LogLevel::Warn};
inline constexpr Event kWatchReady{"watch.ready", LogLevel::Debug};
inline constexpr Event kWatchSchedule{"watch.schedule", LogLevel::Debug};
inline constexpr Event kWatchCacheGone{"watch.cache_gone", LogLevel::Warn};
inline constexpr Event kWatchOverflow{"watch.overflow", LogLevel::Warn};
inline constexpr Event kWatchLimit{"watch.limit", LogLevel::Warn};

// Inventories and conversions.
inline constexpr Event kRunStart{"run.start", LogLevel::Info};
inline constexpr Event kRunSummary{"run.summary", LogLevel::Info};
inline constexpr Event kPrune{"prune", LogLevel::Info};
inline constexpr Event kPruneTemp{"prune.temp", LogLevel::Info};  // temporary files left by a kill
inline constexpr Event kConvertDone{"convert.done", LogLevel::Info};
inline constexpr Event kConvertFailed{"convert.failed", LogLevel::Warn};
inline constexpr Event kConvertChanged{"convert.changed", LogLevel::Info};
inline constexpr Event kConvertUnchanged{"convert.unchanged", LogLevel::Debug};
inline constexpr Event kConvertRetry{"convert.retry", LogLevel::Debug};

// Site state.
inline constexpr Event kConfigStale{"config.stale", LogLevel::Warn};
inline constexpr Event kLockStale{"lock.stale", LogLevel::Warn};
inline constexpr Event kLockLost{"lock.lost", LogLevel::Error};
inline constexpr Event kDiskLow{"disk.low", LogLevel::Warn};
inline constexpr Event kDiskOk{"disk.ok", LogLevel::Info};
inline constexpr Event kStateMismatch{"state.mismatch", LogLevel::Error};
inline constexpr Event kCacheLayout{"cache.layout", LogLevel::Error};

// Failures.
inline constexpr Event kFsError{"fs.error", LogLevel::Error};
inline constexpr Event kStoreError{"store.error", LogLevel::Error};
inline constexpr Event kLogError{"log.error", LogLevel::Error};  // the log file cannot be written

// Every event above, for tests and documentation.
inline constexpr std::array kAll{
    kStart, kStop, kConfig, kWatchLocked, kWatchHint, kWatchRebuild, kWatchUnsupported,
    kWatchReady, kWatchSchedule, kWatchCacheGone, kWatchOverflow, kWatchLimit,
    kRunStart, kRunSummary, kPrune, kPruneTemp, kConvertDone, kConvertFailed, kConvertChanged,
    kConvertUnchanged, kConvertRetry,
    kConfigStale, kLockStale, kLockLost, kDiskLow, kDiskOk, kStateMismatch, kCacheLayout,
    kFsError, kStoreError, kLogError,
};

}  // namespace events

using LogFields = std::vector<std::pair<std::string, LogValue>>;

// An event of this kind with the given fields and message, for a caller that
// adds fields one by one before it hands the event to `Logger::log_event`.
LogEvent make_log_event(const Event& event, LogFields fields = {},
                        std::optional<std::string> message = std::nullopt);

// Logs one event of this kind with its fields, in order, and its message.
void log_to(Logger& logger, const Event& event, LogFields fields = {},
            std::optional<std::string> message = std::nullopt);

}  // namespace tess
