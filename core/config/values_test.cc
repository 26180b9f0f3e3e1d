/*
 * Checks the parsers, formatters and quoting of the configuration values, mostly through tables of
 * input and expected result. Refusals are compared with the full message, so any change of wording
 * in the parsers has to be repeated here. The size and duration formatter tests also feed their
 * output back into the matching parser, which ties the two directions together.
 */
#include "core/config/values.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// These endings repeat the parsers' wording on purpose instead of sharing a constant with them, so
// an accidental change there makes a test fail.
const std::string kSizeHint = " (use e.g. 500MB or 1GB; \"0\" disables)";
const std::string kDurationHint = " (use e.g. 30s, 5m, 2h, 1d or 1h30m)";
const std::string kModeHint = " (write it as an octal string such as \"0644\")";
const std::string kCronHint = "; or a cron expression such as \"0 3 * * *\", or @daily";

TEST(QuoteStr, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quote_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_str("\t\r\n"), "\"\\t\\r\\n\"");
  // The explicit length is needed because a plain "\0" literal would convert to an empty string.
  EXPECT_EQ(quote_str(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(quote_str("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_str("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Each kind of quote is escaped only inside quotes of its own kind.
  EXPECT_EQ(quote_char("'"), "'\\''");
  EXPECT_EQ(quote_char("\""), "'\"'");
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  // The trailing three bytes are one character, U+3000, so trimming has to work on characters and
  // not on bytes.
  EXPECT_EQ(trim_unicode(" \t10MB\xe3\x80\x80"), "10MB");
  EXPECT_EQ(trim_unicode("\xc2\xa0 "), "");
}

TEST(ParseSize, Accepts) {
  // The last row is the largest GB count that fits in 64 bits; the refusals below start one
  // higher.
  const std::pair<const char*, uint64_t> cases[] = {
      {" 10MB ", 10485760}, {"10mb", 10485760}, {"10Mb", 10485760}, {"512KB", 524288},
      {"1GB", 1073741824},  {"0", 0},           {"0KB", 0},
      {"17179869183GB", 18446744072635809792ull},
  };
  for (auto [text, bytes] : cases) EXPECT_EQ(parse_size(text), bytes) << text;
}

TEST(ParseSize, Refuses) {
  // The number ends at the first character that is not a digit. That is why "-5MB" lacks a number,
  // and "1.5GB" has the unit ".5GB".
  const std::pair<const char*, const char*> cases[] = {
      {"00", "a unit is required"},
      {"5120", "a unit is required"},
      {"", "a unit is required"},
      {"MB", "a number is required"},
      {"-5MB", "a number is required"},
      {"5 MB", "unknown unit \" MB\""},
      {"1.5GB", "unknown unit \".5GB\""},
      {"5KiB", "unknown unit \"KiB\""},
      {"17179869184GB", "too large"},
      {"99999999999999999999KB", "too large"},
  };
  for (auto [text, message] : cases) {
    EXPECT_EQ(parse_size(text).error(), quote_str(text) + " is not a size: " + message + kSizeHint) << text;
  }
  // Spelled out in full, so that one case does not depend on quote_str or the shared hint for its
  // expected text.
  EXPECT_EQ(parse_size("5120").error(),
            "\"5120\" is not a size: a unit is required (use e.g. 500MB or 1GB; \"0\" disables)");
}

TEST(FmtSize, DisplayForms) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},          {5120, "5KB"},        {10485760, "10MB"}, {1073741824, "1GB"},
      {1099511627776, "1024GB"}, {1572864, "1536KB"}, {1, "1KB"}, {1024, "1KB"}, {1025, "2KB"},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(fmt_size(bytes), text);
    // Only whole KB survive the round trip; 1 and 1025 are rounded up for display and would read
    // back as 1024 and 2048.
    if (bytes % 1024 == 0) {
      EXPECT_EQ(parse_size(fmt_size(bytes)), bytes);
    }
  }
}

TEST(ParseMode, AcceptsAndRefuses) {
  // The forms differ in leading zeros only, as the text is always read as octal: "0777" is 511 in
  // decimal.
  const std::pair<const char*, uint32_t> ok[] = {
      {"0644", 0644}, {"644", 0644}, {" 00644 ", 0644}, {"0777", 511}, {"7", 7}, {"0", 0}};
  for (auto [text, mode] : ok) EXPECT_EQ(parse_mode(text), mode) << text;
  // "000644" fails on its length although its digits are valid; it shares the message with the
  // inputs that hold other characters.
  for (const char* text : {"000644", "0999", "0o644", "+644", ""}) {
    EXPECT_EQ(parse_mode(text).error(), quote_str(text) + " is not a mode: octal digits only" + kModeHint);
  }
  // Four valid octal digits, but above 0777, so this reaches the separate message about permission
  // bits.
  EXPECT_EQ(parse_mode("1777").error(),
            "\"1777\" is not a mode: only permission bits (at most 0777); setgid is added by tessaline" +
                kModeHint);
}

TEST(FmtMode, FourOctalDigits) {
  // The arguments are decimal: 420 is 6 * 64 + 4 * 8 + 4.
  EXPECT_EQ(fmt_mode(420), "0644");
  EXPECT_EQ(fmt_mode(493), "0755");
  EXPECT_EQ(fmt_mode(7), "0007");
  EXPECT_EQ(fmt_mode(0), "0000");
}

TEST(ParseDuration, Accepts) {
  // "36500d" and "3153600000" are the same value, the highest one allowed, reached once with a
  // unit and once as a bare number.
  const std::pair<const char*, uint64_t> cases[] = {
      {"2", 2},         {"2s", 2},          {"90m", 5400},     {"1h30m", 5400},
      {"1d12h", 129600}, {"1d0h", 86400},   {"0", 0},          {"36500d", 3153600000},
      {"3153600000", 3153600000}, {" 5m ", 300},
  };
  for (auto [text, seconds] : cases) EXPECT_EQ(parse_duration(text), seconds) << text;
}

TEST(ParseDuration, Refuses) {
  // Two limits appear here: a value that fits in 64 bits but passes 100 years names the limit,
  // while one that overflows says just "too large". In "5ms" the m takes the 5, which leaves the s
  // without a number.
  const std::pair<const char*, const char*> cases[] = {
      {"36500d1s", "too large (100 years at most)"},
      {"36501d", "too large (100 years at most)"},
      {"3153600001", "too large (100 years at most)"},
      {"99999999999999999999s", "too large"},
      {"1h 30m", "unknown unit ' '"},
      {"5S", "unknown unit 'S'"},
      {"+5", "unknown unit '+'"},
      {"5ms", "a unit without a number"},
      {"h", "a unit without a number"},
      {"1h1h", "units must go from larger to smaller, each once"},
      {"30m1h", "units must go from larger to smaller, each once"},
      {"1h30", "a number without a unit after another unit"},
      {"", "empty"},
      {"   ", "empty"},
  };
  for (auto [text, message] : cases) {
    EXPECT_EQ(parse_duration(text).error(), quote_str(text) + " is not a duration: " + message + kDurationHint)
        << text;
  }
}

TEST(FmtDuration, DisplayForms) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0s"},       {59, "59s"},       {90, "1m30s"},         {3660, "1h1m"},
      {5400, "1h30m"}, {86401, "1d1s"},   {90061, "1d1h1m1s"},   {3153600000, "36500d"},
  };
  for (auto [seconds, text] : cases) {
    EXPECT_EQ(fmt_duration(seconds), text);
    // Works for every row because the formatter writes units in falling order and leaves out those
    // that are zero.
    EXPECT_EQ(parse_duration(text), seconds);
  }
}

TEST(ParseSchedule, Accepts) {
  // The second row shows that the stored text is rebuilt with single blanks, not copied from the
  // input.
  const std::pair<const char*, ScheduleSpec> cases[] = {
      {"0 3 * * *", CronSchedule{"0 3 * * *"}},
      {"  0   3 * * *  ", CronSchedule{"0 3 * * *"}},
      {"*/15 * * * MON-FRI", CronSchedule{"*/15 * * * MON-FRI"}},
      {"@daily", CronSchedule{"@daily"}},
      {"@midnight", CronSchedule{"@midnight"}},
      {"4h", IntervalSchedule{14400}},
      {"3600", IntervalSchedule{3600}},
  };
  for (const auto& [text, schedule] : cases) EXPECT_EQ(parse_schedule_text(text), schedule) << text;
}

TEST(ParseSchedule, Refuses) {
  // " x " is quoted as "x" because the interval path passes on the trimmed text. "1h 30m" has two
  // words, so it is judged as a cron expression and not as a duration.
  const std::pair<const char*, std::string> cases[] = {
      {"@Daily", "inventory \"@Daily\": unknown schedule (@hourly, @daily, @weekly, @monthly, @yearly)"},
      {"0s", "inventory \"0s\": an interval must be longer than 0"},
      {"0", "inventory \"0\": an interval must be longer than 0"},
      {"abc", "inventory: \"abc\" is not a duration: unknown unit 'a'" + kDurationHint + kCronHint},
      {"", "inventory: \"\" is not a duration: empty" + kDurationHint + kCronHint},
      {" x ", "inventory: \"x\" is not a duration: unknown unit 'x'" + kDurationHint + kCronHint},
      {"0 3 * *", "inventory \"0 3 * *\": a cron expression has five fields (minute hour day month weekday)"},
      {"0 0 3 * * *",
       "inventory \"0 0 3 * * *\": a cron expression has five fields (minute hour day month weekday)"},
      {"1h 30m", "inventory \"1h 30m\": a cron expression has five fields (minute hour day month weekday)"},
      {"0 3 ? * *", "inventory \"0 3 ? * *\": unexpected characters in \"?\""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_schedule_text(text).error(), message) << text;
}

TEST(ScheduleText, CronOrDuration) {
  EXPECT_EQ(schedule_text(CronSchedule{"0 3 * * *"}), "0 3 * * *");
  EXPECT_EQ(schedule_text(IntervalSchedule{3600}), "1h");
}

}  // namespace
}  // namespace tess
