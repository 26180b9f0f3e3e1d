/*
 * Checks schedule parsing, the delay to the next inventory and the text shown for it. Each test
 * passes its own wall-clock time and a fixed monotonic instant, so no result depends on when it
 * runs. Tests whose results depend on local time set a zone first, because cron patterns are
 * matched in local time.
 */
#include "watch/schedule.h"

#include <gtest/gtest.h>

#include "watch/testing/time_zone.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::utc;

Schedule parse(ScheduleSpec spec) {
  auto schedule = parse_schedule(spec);
  // The message is evaluated only when the check fails, so error() is not called on a parsed
  // schedule. The check does not stop the test, hence the fallback value below.
  EXPECT_TRUE(schedule.has_value()) << schedule.error();
  return schedule.value_or(Schedule{});
}
Schedule cron(std::string text) { return parse(CronSchedule{std::move(text)}); }

WallInstant wall(std::time_t seconds, std::chrono::milliseconds extra = 0ms) {
  return std::chrono::system_clock::from_time_t(seconds) + extra;
}

const Instant kNow = Instant{} + 1000h;

// Subtracting the same instant that was passed in leaves the bare delay, so the value of kNow does
// not matter.
std::chrono::nanoseconds delay(const Schedule& schedule, WallInstant at) {
  return next_inventory_at(schedule, kNow, at) - kNow;
}

TEST(ParseSchedule, IntervalsPatternsAndTheirErrors) {
  const Schedule every = parse(IntervalSchedule{14400});
  ASSERT_TRUE(std::holds_alternative<Schedule::Interval>(every.value));
  EXPECT_EQ(std::get<Schedule::Interval>(every.value).seconds, 14400u);

  const auto pattern = [](const Schedule& s) { return std::get<Schedule::Cron>(s.value).pattern; };
  EXPECT_EQ(pattern(cron("@midnight")), pattern(cron("@daily")));
  EXPECT_EQ(pattern(cron("@annually")), pattern(cron("@yearly")));
  EXPECT_EQ(pattern(cron("@daily")), pattern(cron("0 0 * * *")));

  auto bad = parse_schedule(CronSchedule{"61 * * * *"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "inventory \"61 * * * *\": minute: 61 is outside 0-59");
  // A quote in the pattern must come out escaped twice: in the quoted text and in the parser's
  // reason.
  auto quoted = parse_schedule(CronSchedule{"* * * \"x *"});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error(),
            "inventory \"* * * \\\"x *\": month: \"\\\"x\" is not a number or a name");
}

TEST(NextInventoryAt, AnIntervalCountsFromTheGivenInstantWhateverTheClock) {
  const Schedule every = parse(IntervalSchedule{4 * 3600});
  // The four hours span the moment when European clocks go forward, and the second case starts at
  // the epoch; neither may alter an interval.
  EXPECT_EQ(delay(every, wall(utc(2026, 3, 29, 0, 30))), 4h);
  EXPECT_EQ(delay(every, wall(0)), 4h);
}

TEST(NextInventoryAt, ACronDelayIsAtLeastOneSecond) {
  test::ScopedTimeZone zone("UTC");
  const Schedule nightly = cron("0 3 * * *");
  // Three sides of the limit: 0.6 s is raised to 1 s, 1.8 s is kept with its fraction, and a time
  // exactly on the occurrence waits for the next day's instead of giving zero.
  EXPECT_EQ(delay(nightly, wall(utc(2026, 5, 1, 2, 59, 59), 400ms)), 1s);
  EXPECT_EQ(delay(nightly, wall(utc(2026, 5, 1, 2, 59, 58), 200ms)), 1800ms);
  EXPECT_EQ(delay(nightly, wall(utc(2026, 5, 1, 3))), 24h);
}

TEST(NextInventoryAt, APatternThatNeverMatchesWaitsADay) {
  test::ScopedTimeZone zone("UTC");
  // February has no 31st, so the search finds nothing and the one-day delay applies. The time
  // shown is then now plus a day, not a moment that fits the pattern.
  const Schedule never = cron("0 0 31 2 *");
  const WallInstant now = wall(utc(2026, 5, 1, 12, 34, 56));
  EXPECT_EQ(delay(never, now), 86400s);
  const LocalDateTime shown = next_inventory_local(never, kNow, now);
  EXPECT_EQ(shown.seconds, utc(2026, 5, 2, 12, 34, 56));
  EXPECT_EQ(local_minute_text(shown), "2026-05-02 12:34 +00:00");
}

TEST(NextInventoryAt, TheDelayAcrossAClockChangeIsRealTime) {
  test::ScopedTimeZone zone("Europe/Berlin");
  if (!zone.installed()) GTEST_SKIP() << "no Europe/Berlin zone";
  // On the clock, 01:00 to 03:00 looks like two hours on both nights; subtracting local times
  // would give that wrong answer twice.
  const Schedule nightly = cron("0 3 * * *");
  // 01:00 CET to 03:00 CEST on the night the clocks go forward: one hour.
  EXPECT_EQ(delay(nightly, wall(utc(2026, 3, 29, 0))), 1h);
  // 01:00 CEST to 03:00 CET on the night they go back: three hours.
  EXPECT_EQ(delay(nightly, wall(utc(2026, 10, 24, 23))), 3h);
}

TEST(NextInventoryLocal, ShowsTheOccurrenceWithItsOffset) {
  // Berlin in January and July covers both of its offsets, New York a negative one and Kolkata one
  // with minutes. Noon UTC is past 03:00 in each zone, so the next day's date is expected.
  const struct {
    const char* zone;
    std::time_t now;
    const char* text;
  } cases[] = {
      {"Europe/Berlin", utc(2026, 1, 10, 12), "2026-01-11 03:00 +01:00"},
      {"Europe/Berlin", utc(2026, 7, 10, 12), "2026-07-11 03:00 +02:00"},
      {"America/New_York", utc(2026, 7, 10, 12), "2026-07-11 03:00 -04:00"},
      {"Asia/Kolkata", utc(2026, 7, 10, 12), "2026-07-11 03:00 +05:30"},
  };
  for (const auto& c : cases) {
    test::ScopedTimeZone zone(c.zone);
    // A zone the system lacks is passed over, so the remaining cases still run.
    if (!zone.installed()) continue;
    EXPECT_EQ(local_minute_text(next_inventory_local(cron("0 3 * * *"), kNow, wall(c.now))), c.text)
        << c.zone;
  }
  test::ScopedTimeZone zone("UTC");
  // An interval has no occurrence to show: 5400 s after 12:00 is 13:30.
  const LocalDateTime later =
      next_inventory_local(parse(IntervalSchedule{5400}), kNow, wall(utc(2026, 7, 10, 12)));
  EXPECT_EQ(local_minute_text(later), "2026-07-10 13:30 +00:00");
  EXPECT_EQ(
      local_minute_text(next_inventory_local(cron("@midnight"), kNow, wall(utc(2026, 7, 10, 12)))),
      "2026-07-11 00:00 +00:00");
}

}  // namespace
}  // namespace tess
