// Five-field cron patterns (minute, hour, day of month, month, day of week)
// and their next occurrence in the local time zone.
//
// A field is "*", a number, a range "a-b", a list "a,b-c", each optionally
// with a step ("*/15", "1-30/2", "5/10" = from 5 to the field's end, which
// for weekdays is 7); months and weekdays may be written by their
// three-letter English names in any letter case, and Sunday is 0 or 7.
// The day fields combine as in Vixie cron: a day field whose text starts
// with "*" ("*", "*/2") does not restrict alone, and a day must match both
// fields; when neither starts with "*", a day matches when either matches.
// "@hourly", "@daily", "@weekly", "@monthly" and "@yearly" stand for their
// patterns.
//
// Times are local wall-clock times: a local time that does not exist (the
// hour skipped when clocks go forward) never runs, and one that occurs twice
// (when clocks go back) runs once, at its first occurrence.
#pragma once

#include <bitset>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

struct CronPattern {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1 to 31
  std::bitset<13> months;   // 1 to 12
  std::bitset<7> weekdays;  // 0 (Sunday) to 6
  bool either_day_field = false;  // neither day field starts with "*"
  bool operator==(const CronPattern&) const = default;
};

// The pattern, or a message naming the field and what is wrong with it.
std::expected<CronPattern, std::string> parse_cron(std::string_view text);

// The first instant after `after` (whole seconds since the epoch) whose local
// time the pattern matches, searched nine years ahead; none when there is
// none in that span.
std::optional<std::time_t> next_cron_occurrence(const CronPattern& pattern, std::time_t after);

}  // namespace tess
