/*
 * Turns a parsed schedule into the next due moment, once as a monotonic instant and once as local
 * time for messages. Both go through next_occurrence, which has an answer only for cron patterns;
 * intervals and patterns without a match fall back to a plain delay. Wall-clock time serves only
 * to work out that delay, which is then added to the caller's monotonic instant.
 */
#include "watch/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tess {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::optional<std::time_t> next_occurrence(const Schedule& schedule, WallInstant wall_now) {
  const auto* cron = std::get_if<Schedule::Cron>(&schedule.value);
  if (cron == nullptr) return std::nullopt;
  // Rounding down keeps an occurrence less than a second away ahead of the search: 02:59:59.4 is
  // searched from 02:59:59.
  const std::time_t now_seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(wall_now));
  return next_cron_occurrence(cron->pattern, now_seconds);
}

// How long from `wall_now` until the next scheduled inventory.
std::chrono::nanoseconds delay_until_next(const Schedule& schedule, WallInstant wall_now) {
  if (const auto* interval = std::get_if<Schedule::Interval>(&schedule.value)) {
    return seconds(interval->seconds);
  }
  const std::optional<std::time_t> next = next_occurrence(schedule, wall_now);
  if (!next) return kNoOccurrenceDelay;
  std::chrono::nanoseconds delay = std::chrono::system_clock::from_time_t(*next) - wall_now;
  // An occurrence already behind wall_now waits a minute; one from zero to a second ahead is
  // raised to one second, so the result is never zero or negative.
  if (delay < std::chrono::nanoseconds::zero()) delay = seconds(60);
  if (delay <= seconds(1)) delay = seconds(1);
  return delay;
}

LocalDateTime local_date_time(std::time_t seconds) {
  LocalDateTime result;
  result.seconds = seconds;
  // The offset filled in is the one in force at that moment, so an occurrence after a clock change
  // shows its own offset, not today's.
  localtime_r(&seconds, &result.local);
  return result;
}

}  // namespace

std::expected<Schedule, std::string> parse_schedule(const ScheduleSpec& spec) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&spec)) {
    return Schedule{Schedule::Interval{interval->seconds}};
  }
  const std::string& text = std::get<CronSchedule>(spec).text;
  std::string_view pattern = text;
  // Only the view is changed, so an error below still quotes the text as it was configured.
  if (pattern == "@midnight") pattern = "@daily";
  if (pattern == "@annually") pattern = "@yearly";
  auto parsed = parse_cron(pattern);
  if (!parsed) return std::unexpected("inventory " + quote_str(text) + ": " + parsed.error());
  return Schedule{Schedule::Cron{*parsed}};
}

Instant next_inventory_at(const Schedule& schedule, Instant now, WallInstant wall_now) {
  return now + duration_cast<Instant::duration>(delay_until_next(schedule, wall_now));
}

Instant next_inventory_at(const Schedule& schedule, Instant now) {
  return next_inventory_at(schedule, now, std::chrono::system_clock::now());
}

LocalDateTime next_inventory_local(const Schedule& schedule, Instant now, WallInstant wall_now) {
  if (const std::optional<std::time_t> next = next_occurrence(schedule, wall_now)) {
    return local_date_time(*next);
  }
  // Reached for intervals and for patterns without an occurrence. The monotonic now cancels out,
  // leaving wall_now plus the delay: 12:00 with 5400 s gives 13:30.
  const WallInstant at = wall_now + duration_cast<WallInstant::duration>(
                                        next_inventory_at(schedule, now, wall_now) - now);
  return local_date_time(std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(at)));
}

LocalDateTime next_inventory_local(const Schedule& schedule) {
  return next_inventory_local(schedule, std::chrono::steady_clock::now(),
                              std::chrono::system_clock::now());
}

std::string local_minute_text(const LocalDateTime& time) {
  const std::tm& t = time.local;
  const long offset = t.tm_gmtoff;
  // The sign is printed from the offset itself, because the hours alone can lose it: -1800 s is 30
  // minutes, shown as -00:30.
  const long magnitude = std::labs(offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02ld:%02ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, offset < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace tess
