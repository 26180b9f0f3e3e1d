/*
 * Turns cron text into bit sets of allowed values and searches them for the next matching local
 * minute. Parsing splits the text into five words and fills one table of values per field; the
 * first failure comes back as a message under the field's name. The search walks local days and
 * minutes as plain counts, tests them against the bit sets, and converts a match to a real instant
 * last, which is where clock changes are settled. The zone is the process's own, read through
 * localtime_r.
 */
#include "watch/cron.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include "core/config/values.h"

namespace tess {
namespace {

// The bounds and names of one field. The weekday field runs to 7, Sunday
// again, so that an open range ("1/2") can end with it.
struct FieldSpec {
  std::string_view name;
  int low;
  int high;
  std::span<const std::string_view> names;  // names[i] is the value low_name + i
  int low_name = 0;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// "sun" is 0 only, so "fri-sun" is refused as running backwards, while "5-7" is accepted.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

const std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59, {}, 0},
    {"hour", 0, 23, {}, 0},
    {"day of month", 1, 31, {}, 0},
    {"month", 1, 12, kMonthNames, 1},
    {"day of week", 0, 7, kWeekdayNames, 0},
}};

using Values = std::vector<bool>;  // index = value, low..high
using Failure = std::unexpected<std::string>;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Tries a number first and a name second. A "-1" never arrives here whole, because the caller
// splits at the dash and passes an empty text.
std::expected<int, std::string> parse_value(const FieldSpec& field, std::string_view text) {
  if (text.empty()) return Failure("a value is missing");
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text; "5x" goes on to the names and then to the error.
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (value < field.low || value > field.high) {
      return Failure(std::to_string(value) + " is outside " + std::to_string(field.low) + "-" +
                     std::to_string(field.high));
    }
    return value;
  }
  const std::string lowered = lower_ascii(text);
  for (size_t i = 0; i < field.names.size(); ++i) {
    if (lowered == field.names[i]) return field.low_name + static_cast<int>(i);
  }
  // from_chars leaves the value untouched when the digits do not fit an int, so the message quotes
  // the text instead of the number.
  if (ec == std::errc::result_out_of_range) {
    return Failure(quote_str(text) + " is outside " + std::to_string(field.low) + "-" +
                   std::to_string(field.high));
  }
  return Failure(quote_str(text) + " is not a number" + (field.names.empty() ? "" : " or a name"));
}

// One list item: "*", "a", "a-b", each with an optional "/step".
std::expected<void, std::string> parse_item(const FieldSpec& field, std::string_view item,
                                            Values& values) {
  std::string_view range = item;
  int step = 1;
  bool stepped = false;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    const auto [end, ec] =
        std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() ||
        step < 1) {
      return Failure("step " + quote_str(step_text) + " is not a number above 0");
    }
    stepped = true;
  }
  // "*" keeps these full bounds, as does the upper end of a stepped single value.
  int low = field.low;
  int high = field.high;
  if (range != "*") {
    const size_t dash = range.find('-');
    auto first = parse_value(field, range.substr(0, dash));
    if (!first) return Failure(first.error());
    low = *first;
    if (dash != std::string_view::npos) {
      auto last = parse_value(field, range.substr(dash + 1));
      if (!last) return Failure(last.error());
      high = *last;
      if (high < low) return Failure("range " + quote_str(range) + " runs backwards");
    } else if (!stepped) {
      // A single value is a range of one only without a step: "5" gives 5, but "5/20" in the
      // minute field keeps 59 as its end and gives 5, 25 and 45.
      high = low;
    }
  }
  for (int value = low; value <= high; value += step) values[value - field.low] = true;
  return {};
}

// The items of a list mark the same table, so overlaps and duplicates do no harm and order does
// not matter.
std::expected<Values, std::string> parse_field(const FieldSpec& field, std::string_view text) {
  Values values(field.high - field.low + 1, false);
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last item comma is npos; the count is then huge and substr cuts it to the rest. After
    // a trailing comma the item is empty and is refused.
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) return Failure("an empty list item");
    if (auto parsed = parse_item(field, item, values); !parsed) return Failure(parsed.error());
    if (comma == std::string_view::npos) return values;
    start = comma + 1;
  }
}

template <size_t N>
void fill(std::bitset<N>& bits, const Values& values, int low) {
  // Index 0 stands for the field's lowest value, so adding `low` puts day 1 at bit 1, not bit 0.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) bits.set(i + low);
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kShortcuts = {{
    {"@hourly", "0 * * * *"},
    {"@daily", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},
    {"@monthly", "0 0 1 * *"},
    {"@yearly", "0 0 1 1 *"},
}};

// Runs of blanks separate words and blanks at either end add none. The words are views into `text`
// and must not outlive it.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// The civil date (proleptic Gregorian) of a day counted from 1970-01-01.
CivilDate civil_from_days(int64_t z) {
  // Counting years from 1 March puts the leap day at the end of a year. Day 0 becomes 719468: era
  // 4, year 369 of the era, day 306 of that year, which comes out as 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative counts are shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, hence the extra 1 for them.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Seconds east of UTC in force at the instant, or 0 when the conversion fails.
long utc_offset_at(std::time_t instant) {
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The first instant whose local time is `local_seconds` (a local date and
// time counted as if it were UTC), or none when that local time is skipped.
std::optional<std::time_t> first_instant_of_local(int64_t local_seconds) {
  // The offsets in force from a day before to a day after cover every
  // instant that can have this local time.
  const std::array<long, 3> offsets = {utc_offset_at(local_seconds - 86400),
                                       utc_offset_at(local_seconds),
                                       utc_offset_at(local_seconds + 86400)};
  std::optional<std::time_t> first;
  for (long offset : offsets) {
    const std::time_t candidate = local_seconds - offset;
    // An offset counts only if it is in force at the instant it yields. In Berlin on 2026-03-29,
    // 02:30 gives 01:30 UTC with one hour and 00:30 UTC with two, and neither instant has that
    // offset, so the time is skipped. On 2026-10-25 both fit, and the earlier, 00:30 UTC, wins.
    if (utc_offset_at(candidate) != offset) continue;
    if (!first || candidate < *first) first = candidate;
  }
  return first;
}

bool day_matches(const CronPattern& pattern, int64_t days) {
  const CivilDate date = civil_from_days(days);
  if (!pattern.months.test(date.month)) return false;
  // The added 11 keeps the sum positive for days before 1970: day 0 gives 4, day 3 gives 0
  // (Sunday), day -1 gives 3.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const bool by_day = pattern.days.test(date.day);
  const bool by_weekday = pattern.weekdays.test(weekday);
  if (pattern.either_day_field) return by_day || by_weekday;
  return by_day && by_weekday;
}

// Covers the longest gap between two 29ths of February, eight years as from 2096 to 2104.
constexpr int64_t kSearchDays = 9 * 366;

}  // namespace

std::expected<CronPattern, std::string> parse_cron(std::string_view text) {
  for (const auto& [name, expansion] : kShortcuts) {
    // Shortcuts match exactly, letter case included. No expansion is itself a shortcut, so this
    // recurses once at most.
    if (text == name) return parse_cron(expansion);
  }
  const std::vector<std::string_view> words = split_blanks(text);
  if (words.size() != kFields.size()) {
    return Failure("a cron pattern has five fields (minute hour day month weekday)");
  }
  std::array<Values, 5> fields;
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto values = parse_field(kFields[i], words[i]);
    if (!values) return Failure(std::string(kFields[i].name) + ": " + values.error());
    fields[i] = std::move(*values);
  }
  // Sunday written as 7 is Sunday as 0.
  Values& weekdays = fields[4];
  // The slot for 7 must be folded into 0 and dropped before fill, since a set of seven bits has no
  // bit 7.
  weekdays[0] = weekdays[0] || weekdays[7];
  weekdays.pop_back();

  CronPattern pattern;
  fill(pattern.minutes, fields[0], 0);
  fill(pattern.hours, fields[1], 0);
  fill(pattern.days, fields[2], 1);
  fill(pattern.months, fields[3], 1);
  fill(pattern.weekdays, weekdays, 0);
  // Judged by the text, not the values: "*,13" counts as starting with "*", while "1-31" does not,
  // though both allow every day.
  pattern.either_day_field = !words[2].starts_with('*') && !words[4].starts_with('*');
  return pattern;
}

std::optional<std::time_t> next_cron_occurrence(const CronPattern& pattern, std::time_t after) {
  // Local time of the minute after `after`'s minute: the first candidate.
  std::tm local{};
  if (localtime_r(&after, &local) == nullptr) return std::nullopt;
  const int64_t local_now = static_cast<int64_t>(after) + local.tm_gmtoff;
  // Rounds down, so that local times before 1970 fall in the right day.
  const int64_t first_day = (local_now >= 0 ? local_now : local_now - 86399) / 86400;
  // The added 1 makes the search start strictly after the current minute. At 23:59 it gives 1440,
  // so the loop below has nothing to try on the first day.
  const int64_t first_minute = (local_now - first_day * 86400) / 60 + 1;

  for (int64_t day = first_day; day < first_day + kSearchDays; ++day) {
    if (!day_matches(pattern, day)) continue;
    const int64_t from = day == first_day ? first_minute : 0;
    for (int64_t minute_of_day = from; minute_of_day < 24 * 60; ++minute_of_day) {
      const int hour = static_cast<int>(minute_of_day / 60);
      if (!pattern.hours.test(hour)) {
        // Jumps to the hour's last minute, and the loop's increment then enters the next hour: in
        // hour 2 it sets 179 and goes on at 180.
        minute_of_day = hour * 60 + 59;
        continue;
      }
      if (!pattern.minutes.test(minute_of_day % 60)) continue;
      const auto instant = first_instant_of_local(day * 86400 + minute_of_day * 60);
      // The second pass of a repeated local time has its first one behind it.
      if (instant && *instant > after) return instant;
    }
  }
  return std::nullopt;
}

}  // namespace tess
