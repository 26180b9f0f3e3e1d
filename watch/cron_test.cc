/*
 * Checks the parser's messages and bit sets, then the search against instants worked out by hand.
 * Search tests go through one helper that parses and searches in a single step. Expected times are
 * written in UTC while patterns are read in local time, so each of these tests first sets the time
 * zone it reasons in. The tests for zones with clock changes are skipped where the zone is not
 * installed.
 */
#include "watch/cron.h"

#include <gtest/gtest.h>

#include "watch/testing/time_zone.h"

namespace tess {
namespace {

using test::utc;

// A pattern that fails to parse is recorded as a failure here, so the empty result cannot pass for
// a genuine "no occurrence".
std::optional<std::time_t> next(std::string_view pattern, std::time_t after) {
  auto parsed = parse_cron(pattern);
  EXPECT_TRUE(parsed.has_value()) << pattern << ": " << parsed.error();
  if (!parsed) return std::nullopt;
  return next_cron_occurrence(*parsed, after);
}

TEST(ParseCron, RefusesWhatIsNoPattern) {
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"61 * * * *", "minute: 61 is outside 0-59"},
      {"* 24 * * *", "hour: 24 is outside 0-23"},
      {"* * 0 * *", "day of month: 0 is outside 1-31"},
      {"* * * 13 *", "month: 13 is outside 1-12"},
      {"* * * * 8", "day of week: 8 is outside 0-7"},
      {"*/0 * * * *", "minute: step \"0\" is not a number above 0"},
      {"1-2/x * * * *", "minute: step \"x\" is not a number above 0"},
      {"30-10 * * * *", "minute: range \"30-10\" runs backwards"},
      {"1,,2 * * * *", "minute: an empty list item"},
      {"1- * * * *", "minute: a value is missing"},
      {"1-2-3 * * * *", "minute: \"2-3\" is not a number"},
      {"* * * foo *", "month: \"foo\" is not a number or a name"},
      {"* * * * monday", "day of week: \"monday\" is not a number or a name"},
      {"* * * jan-mon *", "month: \"mon\" is not a number or a name"},
      {"L * * * *", "minute: \"L\" is not a number"},
      {"99999999999 * * * *", "minute: \"99999999999\" is outside 0-59"},
      {"* * * *", "a cron pattern has five fields (minute hour day month weekday)"},
      {"@midnight", "a cron pattern has five fields (minute hour day month weekday)"},
  };
  // The whole message is compared, field name included, so changing any wording in the parser
  // means changing this table.
  for (const auto& c : cases) {
    auto parsed = parse_cron(c.pattern);
    // Must stop the test, because error() may not be read from a result that holds a pattern.
    ASSERT_FALSE(parsed.has_value()) << c.pattern;
    EXPECT_EQ(parsed.error(), c.message) << c.pattern;
  }
}

TEST(ParseCron, FieldsNamesStepsAndSunday) {
  const auto parse = [](std::string_view text) { return *parse_cron(text); };
  // Covers open steps, steps over "*", stepped ranges and names in mixed case at once: "JAN-mar/2"
  // runs 1 to 3 by 2 and leaves January and March.
  const CronPattern steps = parse("5/20 */6 1-9/4 JAN-mar/2 Mon-fri");
  EXPECT_EQ(steps.minutes, std::bitset<60>().set(5).set(25).set(45));
  EXPECT_EQ(steps.hours, std::bitset<24>().set(0).set(6).set(12).set(18));
  EXPECT_EQ(steps.days, std::bitset<32>().set(1).set(5).set(9));
  EXPECT_EQ(steps.months, std::bitset<13>().set(1).set(3));
  // A bitset string starts with the highest bit, so this reads Saturday down to Sunday: bits 1 to
  // 5, Monday to Friday.
  EXPECT_EQ(steps.weekdays, std::bitset<7>("0111110"));
  EXPECT_TRUE(steps.either_day_field);

  EXPECT_EQ(parse("0 0 * * 7"), parse("0 0 * * 0"));
  // 5-7 sets 5, 6 and 7, and 7 becomes bit 0, the rightmost digit.
  EXPECT_EQ(parse("0 0 * * 5-7").weekdays, std::bitset<7>("1100001"));
  EXPECT_EQ(parse("0 0 * * sun,SAT"), parse("0 0 * * 6,7"));
  // Only a day field written from "*" leaves the day to the other field.
  EXPECT_TRUE(parse("0 0 1-31 * 0-6").either_day_field);
  // Both fields allow every day here; the leading "*" of the first alone makes the flag false.
  EXPECT_FALSE(parse("0 0 */1 * 0-7").either_day_field);
  EXPECT_FALSE(parse("0 0 1 * */2").either_day_field);

  EXPECT_EQ(parse("@hourly"), parse("0 * * * *"));
  EXPECT_EQ(parse("@daily"), parse("0 0 * * *"));
  EXPECT_EQ(parse("@weekly"), parse("0 0 * * 0"));
  EXPECT_EQ(parse("@monthly"), parse("0 0 1 * *"));
  EXPECT_EQ(parse("@yearly"), parse("0 0 1 1 *"));
}

TEST(NextCronOccurrence, StrictlyAfterTheGivenSecond) {
  // The search uses the process's zone, so without this the expected instants would depend on the
  // machine.
  test::ScopedTimeZone zone("UTC");
  EXPECT_EQ(next("0 3 * * *", utc(2026, 5, 1, 2, 59, 59)), utc(2026, 5, 1, 3));
  // A start exactly on a match must give the next one; otherwise a caller passing the last run
  // back in would get the same instant again.
  EXPECT_EQ(next("0 3 * * *", utc(2026, 5, 1, 3)), utc(2026, 5, 2, 3));
  // The last minute of a day leaves no candidate in that day, so the search moves over midnight,
  // here into a new year.
  EXPECT_EQ(next("* * * * *", utc(2026, 12, 31, 23, 59, 30)), utc(2027, 1, 1));
  EXPECT_EQ(next("0 0 1 1 *", utc(2026, 1, 1)), utc(2027, 1, 1));
  // On 31 March 09:00 has passed and April to December are excluded; 1 January 2027 is a Friday
  // and fits.
  EXPECT_EQ(next("0 9 * jan-mar MON-fri", utc(2026, 3, 31, 10)), utc(2027, 1, 1, 9));
}

TEST(NextCronOccurrence, LeapDaysAreFoundYearsAheadAndImpossibleDatesNever) {
  test::ScopedTimeZone zone("UTC");
  EXPECT_EQ(next("0 0 29 2 *", utc(2027, 3, 1)), utc(2028, 2, 29));
  // 2100 is no leap year: eight years between two 29ths of February.
  EXPECT_EQ(next("0 0 29 2 *", utc(2096, 3, 1)), utc(2104, 2, 29));
  // No February has a 31st, so the search runs through its whole span and ends with none.
  EXPECT_EQ(next("0 0 31 2 *", utc(2026, 1, 1)), std::nullopt);
  EXPECT_EQ(next("0 0 31 4,6,9,11 *", utc(2026, 1, 1)), std::nullopt);
}

TEST(NextCronOccurrence, DayFieldsCombineAsInStandardCron) {
  test::ScopedTimeZone zone("UTC");
  // 2026-02-01 is a Sunday: its Mondays are the 2nd, 9th, 16th and 23rd, its
  // Fridays the 6th, 13th, 20th and 27th; 2026-03-01 is a Sunday again.
  const std::time_t tuesday = utc(2026, 2, 3);
  const struct {
    const char* pattern;
    std::time_t after;
    std::time_t expected;
  } cases[] = {
      // Neither field starts with "*": a day matches either.
      {"0 3 1-31 * 1", tuesday, utc(2026, 2, 3, 3)},
      {"0 3 1 * 1-7", tuesday, utc(2026, 2, 3, 3)},
      {"0 3 1-31 * 0-6", tuesday, utc(2026, 2, 3, 3)},
      {"0 3 1,15 * 5", tuesday, utc(2026, 2, 6, 3)},
      {"0 3 1,15 * 5", utc(2026, 2, 13, 3), utc(2026, 2, 15, 3)},
      {"0 3 13 * fri", utc(2026, 2, 1), utc(2026, 2, 6, 3)},
      {"0 3 1-31/2 * 1", utc(2026, 2, 1, 3), utc(2026, 2, 2, 3)},
      // One field starts with "*": a day matches both.
      {"0 3 */2 * 1", utc(2026, 2, 1), utc(2026, 2, 9, 3)},
      {"0 3 */2 * 1", utc(2026, 2, 9, 3), utc(2026, 2, 23, 3)},
      {"0 3 1-15 * */2", utc(2026, 2, 14, 3), utc(2026, 2, 15, 3)},
      {"0 3 1-15 * */2", utc(2026, 2, 15, 3), utc(2026, 3, 1, 3)},
      {"0 3 *,13 * 5", tuesday, utc(2026, 2, 6, 3)},
      {"0 3 */1 * 0-6", tuesday, utc(2026, 2, 3, 3)},
      {"0 3 */2 * *", utc(2026, 2, 1, 3), utc(2026, 2, 3, 3)},
      {"0 3 * * 1", tuesday, utc(2026, 2, 9, 3)},
      {"0 3 * * 7", tuesday, utc(2026, 2, 8, 3)},
      {"0 3 1 * *", tuesday, utc(2026, 3, 1, 3)},
      {"0 3 13 * *", utc(2026, 2, 1), utc(2026, 2, 13, 3)},
      {"@weekly", tuesday, utc(2026, 2, 8)},
      {"@monthly", tuesday, utc(2026, 3, 1)},
      {"@yearly", tuesday, utc(2027, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next(c.pattern, c.after), c.expected) << c.pattern << " after " << c.after;
  }
}

TEST(NextCronOccurrence, SkippedLocalTimesNeverRunRepeatedOnesRunOnce) {
  test::ScopedTimeZone zone("Europe/Berlin");
  if (!zone.installed()) GTEST_SKIP() << "no Europe/Berlin zone";
  // 2026-03-29: 02:00 CET becomes 03:00 CEST (01:00 UTC); 02:30 does not exist.
  EXPECT_EQ(next("30 2 * * *", utc(2026, 3, 28, 12)), utc(2026, 3, 30, 0, 30));
  // The start is 01:00 CET. Local 02:00 has no instant and is passed over, so 03:00 CEST is next,
  // just one real hour later.
  EXPECT_EQ(next("0 * * * *", utc(2026, 3, 29, 0, 0)), utc(2026, 3, 29, 1, 0));  // 03:00 CEST
  // 2026-10-25: 03:00 CEST becomes 02:00 CET (01:00 UTC); 02:30 occurs twice.
  EXPECT_EQ(next("30 2 * * *", utc(2026, 10, 24, 12)), utc(2026, 10, 25, 0, 30));
  // The start is the first 02:30. The second, at 01:30 UTC, is not offered, and the next run is a
  // day later in CET.
  EXPECT_EQ(next("30 2 * * *", utc(2026, 10, 25, 0, 30)), utc(2026, 10, 26, 1, 30));
  // In the repeated hour itself (02:10 CET) its times have run already.
  EXPECT_EQ(next("*/20 * * * *", utc(2026, 10, 25, 1, 10)), utc(2026, 10, 25, 2, 0));
  // The start is 02:50 CEST and the next local candidate is 03:00, which exists only in CET. The
  // runs are therefore 70 minutes apart and the repeated hour has none.
  EXPECT_EQ(next("*/20 * * * *", utc(2026, 10, 25, 0, 50)), utc(2026, 10, 25, 2, 0));
}

TEST(NextCronOccurrence, NewYorkChangesAtTwoInTheMorning) {
  test::ScopedTimeZone zone("America/New_York");
  if (!zone.installed()) GTEST_SKIP() << "no America/New_York zone";
  // 2026-03-08 02:00 EST becomes 03:00 EDT (07:00 UTC).
  EXPECT_EQ(next("15 2 * * *", utc(2026, 3, 7, 12)), utc(2026, 3, 9, 6, 15));
  // 2026-11-01 02:00 EDT becomes 01:00 EST (06:00 UTC): 01:15 runs once, in EDT.
  EXPECT_EQ(next("15 1 * * *", utc(2026, 11, 1, 4)), utc(2026, 11, 1, 5, 15));
  // From the first 01:15 on, the one an hour later in EST is left out. The next day's is at 06:15
  // UTC, as the offset is now five hours.
  EXPECT_EQ(next("15 1 * * *", utc(2026, 11, 1, 5, 15)), utc(2026, 11, 2, 6, 15));
}

}  // namespace
}  // namespace tess
