// The watcher's inventory schedule: an interval counted from the end of the
// previous inventory, or a cron pattern in local time; when the next
// inventory is due, as a monotonic instant for the loop and as a local time
// with its UTC offset for messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <variant>

#include "core/config/values.h"
#include "watch/cron.h"
#include "watch/watch_loop.h"

namespace tess {

using WallInstant = std::chrono::system_clock::time_point;

struct Schedule {
  struct Interval {
    uint64_t seconds;  // above 0
  };
  struct Cron {
    CronPattern pattern;
  };
  std::variant<Interval, Cron> value;
};

// A wall-clock moment with its local broken-down time (tm_gmtoff set).
struct LocalDateTime {
  std::time_t seconds = 0;
  std::tm local{};
};

// The delay used when a pattern has no next occurrence: one day.
inline constexpr std::chrono::seconds kNoOccurrenceDelay{86400};

// The schedule of `inventory`; "@midnight" reads as "@daily" and "@annually"
// as "@yearly". A pattern that does not parse gives
// "inventory "<text>": <reason>".
std::expected<Schedule, std::string> parse_schedule(const ScheduleSpec& spec);

// The instant of the next scheduled inventory after `now`. For a pattern the
// delay is the next occurrence minus the wall-clock time `wall_now` (two
// absolute instants), at least 1 s; a pattern without one gives one day.
Instant next_inventory_at(const Schedule& schedule, Instant now, WallInstant wall_now);
// The same with the system's wall clock.
Instant next_inventory_at(const Schedule& schedule, Instant now);

// The next scheduled inventory as local time, for messages: the pattern's
// next occurrence, else the wall-clock time plus the delay that
// next_inventory_at gives.
LocalDateTime next_inventory_local(const Schedule& schedule, Instant now, WallInstant wall_now);
LocalDateTime next_inventory_local(const Schedule& schedule);

// "2026-01-01 03:00 +01:00": local date, hour and minute, and the UTC offset.
std::string local_minute_text(const LocalDateTime& time);

}  // namespace tess
