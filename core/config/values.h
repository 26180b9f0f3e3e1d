// Value types held by the configuration (sizes, permission modes, durations
// and the inventory schedule), their text parsers with every message, their
// display forms, and the quoting of values inside messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tess {

using Size = uint64_t;           // bytes; 0 switches a limit off
using FileMode = uint32_t;       // permission bits, 0 to 0777
using DurationValue = uint64_t;  // whole seconds

struct CronSchedule {
  std::string text;  // an @ shortcut or five fields joined by single blanks
  bool operator==(const CronSchedule&) const = default;
};
struct IntervalSchedule {
  uint64_t seconds = 0;  // at least 1
  bool operator==(const IntervalSchedule&) const = default;
};
using ScheduleSpec = std::variant<CronSchedule, IntervalSchedule>;

inline constexpr uint64_t kMaxDurationSeconds = 3'153'600'000;  // 100 x 365 days

// The text as a string literal: double quotes, backslash escapes, \u{..} for
// other control and non-printable characters.
std::string quote_str(std::string_view text);
// The text between `quote` characters with backslash escapes for the quote,
// the backslash, tab, CR, LF and NUL, and "\u{hex}" for each character that
// `escaped` selects; quote_str is this with the message rule.
std::string quote_literal(std::string_view text, char quote, bool (*escaped)(char32_t));
// One character (a UTF-8 sequence) between single quotes, escaped alike.
std::string quote_char(std::string_view character);
// The text with Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view text);

std::expected<Size, std::string> parse_size(std::string_view text);
std::expected<FileMode, std::string> parse_mode(std::string_view text);
std::expected<DurationValue, std::string> parse_duration(std::string_view text);
std::expected<ScheduleSpec, std::string> parse_schedule_text(std::string_view text);

// "0", "5KB", "10MB", "1GB"; a byte count that is no whole KB rounds up.
std::string fmt_size(uint64_t bytes);
// "0644": octal, four digits.
std::string fmt_mode(FileMode mode);
// "0s", "1h30m", "1d1h1m1s".
std::string fmt_duration(uint64_t seconds);
// The cron text, or the interval's duration text ("4h").
std::string schedule_text(const ScheduleSpec& schedule);

inline std::string size_text(uint64_t bytes) { return fmt_size(bytes); }
inline std::string duration_text(uint64_t seconds) { return fmt_duration(seconds); }

}  // namespace tess
