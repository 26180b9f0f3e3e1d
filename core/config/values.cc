/*
 * Converts configuration text into sizes, modes, durations and schedules, and formats such values
 * back into text. Every public parser trims Unicode white space first, then works on a view into
 * the caller's text and returns either the value or a complete message for the user. Size, mode
 * and duration messages quote the input as it was before trimming. parse_schedule_text picks
 * between a shortcut, an interval and a cron expression, and hands intervals to parse_duration.
 * The functions share no mutable state, but a view from trim_unicode is valid only as long as the
 * text passed in.
 */
#include "core/config/values.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/utf8.h"

namespace tess {
namespace {

// Control characters and the invisible format characters are escaped.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

// The named escapes are tried before `escaped`, so a tab becomes \t even when the predicate
// selects it too. The loop has no increment of its own: decode_utf8 moves `pos` past each
// character.
std::string quote_literal(std::string_view text, char quote, bool (*escaped)(char32_t)) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      case U'\\': out += "\\\\"; break;
      default:
        // Only the quote in use needs a backslash; a double quote between single quotes stays
        // bare.
        if (c == static_cast<char32_t>(quote)) {
          out += '\\';
          out += quote;
        } else if (escaped(c)) {
          std::string hex;
          // Takes the lowest four bits each round and puts their digit in front, so there are no
          // leading zeros: 0x7f gives "f", then "7f", and stops when v reaches 0.
          for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
          out += "\\u{" + hex + "}";
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += quote;
  return out;
}

namespace {

// Parses ASCII digits into a u64; nothing on overflow.
std::optional<uint64_t> parse_u64_digits(std::string_view digits) {
  // Callers pass digits only, as nothing here checks for other characters; empty text would give
  // 0.
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + d against the maximum without computing it, since the sum itself would
    // wrap. At 1844674407370955161 a further 5 still fits and gives UINT64_MAX, but a further 6 is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// True for empty text as well, so duration_seconds rules that out before asking.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `start` is npos while between words, so a run of white space yields no empty word. The words are
// views into `text`.
std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(decode_utf8(text, pos)));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // The last word has no white space after it to close it when the text ends.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::unexpected<std::string> size_error(std::string_view input, std::string_view message) {
  return std::unexpected(quote_str(input) + " is not a size: " + std::string(message) +
                         " (use e.g. 500MB or 1GB; \"0\" disables)");
}

std::unexpected<std::string> mode_error(std::string_view input, std::string_view message) {
  return std::unexpected(quote_str(input) + " is not a mode: " + std::string(message) +
                         " (write it as an octal string such as \"0644\")");
}

std::unexpected<std::string> duration_error(std::string_view input, std::string_view message) {
  return std::unexpected(quote_str(input) + " is not a duration: " + std::string(message) +
                         " (use e.g. 30s, 5m, 2h, 1d or 1h30m)");
}

constexpr std::string_view kDurationTooLarge = "too large (100 years at most)";

// The duration message without the quoted input around it.
std::expected<DurationValue, std::string> duration_seconds(std::string_view value) {
  if (value.empty()) return std::unexpected("empty");
  // A bare number counts as seconds, so "3600" equals "1h". This form cannot be mixed with units;
  // "1h30" fails further down.
  if (all_ascii_digits(value)) {
    auto seconds = parse_u64_digits(value);
    if (!seconds || *seconds > kMaxDurationSeconds) return std::unexpected(std::string(kDurationTooLarge));
    return *seconds;
  }
  std::string buffer;
  uint64_t total = 0;
  uint64_t previous = 0;  // factor of the previous unit; 0: none yet
  for (size_t pos = 0; pos < value.size();) {
    const size_t at = pos;
    const char32_t c = decode_utf8(value, pos);
    if (c >= '0' && c <= '9') {
      buffer += static_cast<char>(c);
      continue;
    }
    uint64_t factor = 0;
    switch (c) {
      case U'd': factor = 86400; break;
      case U'h': factor = 3600; break;
      case U'm': factor = 60; break;
      case U's': factor = 1; break;
      default:
        // The slice from `at` to `pos` covers the whole UTF-8 sequence, so a multi-byte character
        // is quoted complete.
        return std::unexpected("unknown unit " + quote_char(value.substr(at, pos - at)));
    }
    if (buffer.empty()) return std::unexpected("a unit without a number");
    // Using >= refuses a repeated unit ("1h1h") as well as a rising one ("30m1h"). In "1h30m" 60
    // is below 3600, and the total is 5400.
    if (previous != 0 && factor >= previous) {
      return std::unexpected("units must go from larger to smaller, each once");
    }
    auto number = parse_u64_digits(buffer);
    // The tests must stay in this order: the division shows that the product fits before the last
    // test computes it. Without them a wrapped total could land below the limit checked after the
    // loop.
    if (!number || *number > UINT64_MAX / factor || *number * factor > UINT64_MAX - total) {
      return std::unexpected("too large");
    }
    total += *number * factor;
    buffer.clear();
    previous = factor;
  }
  if (!buffer.empty()) return std::unexpected("a number without a unit after another unit");
  if (total > kMaxDurationSeconds) return std::unexpected(std::string(kDurationTooLarge));
  return total;
}

// Compared exactly, case included. The refusal message in parse_schedule_text lists its names
// separately, so a change here does not show up there.
constexpr std::array<std::string_view, 7> kCronShortcuts = {
    "@hourly", "@daily", "@weekly", "@monthly", "@yearly", "@annually", "@midnight"};

// Letters are allowed for names such as MON-FRI. Bytes of non-ASCII characters match none of the
// ranges and are refused.
bool is_cron_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == ',' || c == '-' || c == '/';
}

}  // namespace

std::string quote_str(std::string_view text) { return quote_literal(text, '"', unprintable); }
std::string quote_char(std::string_view character) {
  return quote_literal(character, '\'', unprintable);
}

std::string_view trim_unicode(std::string_view text) {
  // `first` equal to the size means that no visible character has been seen; `last` is one past
  // the latest one. For " 5m " they end as 1 and 3, which leaves "5m".
  size_t first = text.size();
  size_t last = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    if (!u_isUWhiteSpace(static_cast<UChar32>(decode_utf8(text, pos)))) {
      if (first == text.size()) first = at;
      last = pos;
    }
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

std::expected<Size, std::string> parse_size(std::string_view text) {
  const std::string_view value = trim_unicode(text);
  // The one size accepted without a unit. "00" does not match and is refused for lacking a unit.
  if (value == "0") return 0;
  size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  const std::string_view number = value.substr(0, digits);
  const std::string_view unit = value.substr(digits);
  // Tested before the number, so empty input is reported as lacking a unit.
  if (unit.empty()) return size_error(text, "a unit is required");
  if (number.empty()) return size_error(text, "a number is required");
  // Matching uses an upper-case copy, while the message below quotes the unit as typed.
  std::string upper(unit);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  uint64_t factor = 0;
  if (upper == "KB") {
    factor = 1024;
  } else if (upper == "MB") {
    factor = 1024 * 1024;
  } else if (upper == "GB") {
    factor = 1024 * 1024 * 1024;
  } else {
    return size_error(text, "unknown unit " + quote_str(unit));
  }
  auto count = parse_u64_digits(number);
  // Dividing the maximum avoids a product that wraps. For GB the quotient is 17179869183, so that
  // count passes and 17179869184 is refused.
  if (!count || *count > UINT64_MAX / factor) return size_error(text, "too large");
  return *count * factor;
}

std::expected<FileMode, std::string> parse_mode(std::string_view text) {
  const std::string_view value = trim_unicode(text);
  // Five characters leave room for leading zeros, as in "00644", and keep the value far from
  // overflowing.
  if (value.empty() || value.size() > 5) return mode_error(text, "octal digits only");
  FileMode mode = 0;
  for (char c : value) {
    if (c < '0' || c > '7') return mode_error(text, "octal digits only");
    // For "0644" the value goes 0, 6, 52, 420.
    mode = mode * 8 + static_cast<FileMode>(c - '0');
  }
  if (mode > 0777) {
    return mode_error(text, "only permission bits (at most 0777); setgid is added by tessaline");
  }
  return mode;
}

std::expected<DurationValue, std::string> parse_duration(std::string_view text) {
  // duration_seconds sees only the trimmed view, so the original input is added to its error here.
  auto seconds = duration_seconds(trim_unicode(text));
  if (!seconds) return duration_error(text, seconds.error());
  return *seconds;
}

std::expected<ScheduleSpec, std::string> parse_schedule_text(std::string_view text) {
  const std::string_view value = trim_unicode(text);
  const std::string head = "inventory " + quote_str(text) + ": ";
  if (value.starts_with("@")) {
    for (std::string_view shortcut : kCronShortcuts) {
      if (value == shortcut) return CronSchedule{std::string(value)};
    }
    return std::unexpected(head + "unknown schedule (@hourly, @daily, @weekly, @monthly, @yearly)");
  }
  const std::vector<std::string_view> words = split_unicode_words(value);
  // No words or one word means an interval; empty text also goes this way and gets the duration
  // parser's "empty" message.
  if (words.size() <= 1) {
    auto seconds = parse_duration(value);
    if (!seconds) {
      // `head` is left out because the duration error already quotes the input, here in its
      // trimmed form.
      return std::unexpected("inventory: " + seconds.error() +
                             "; or a cron expression such as \"0 3 * * *\", or @daily");
    }
    if (*seconds == 0) return std::unexpected(head + "an interval must be longer than 0");
    return IntervalSchedule{*seconds};
  }
  if (words.size() != 5) {
    return std::unexpected(head + "a cron expression has five fields (minute hour day month weekday)");
  }
  std::string joined;
  for (std::string_view word : words) {
    for (char c : word) {
      if (!is_cron_char(c)) return std::unexpected(head + "unexpected characters in " + quote_str(word));
    }
    // Joining with single blanks gives schedules that differ only in spacing the same text, so
    // they compare equal.
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return CronSchedule{std::move(joined)};
}

std::string fmt_size(uint64_t bytes) {
  constexpr uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes == 0) return "0";
  // The largest unit that divides exactly wins, so no precision is lost: 1572864 is not a whole
  // number of MB and becomes "1536KB".
  if (bytes % kGb == 0) return std::to_string(bytes / kGb) + "GB";
  if (bytes % kMb == 0) return std::to_string(bytes / kMb) + "MB";
  if (bytes % kKb == 0) return std::to_string(bytes / kKb) + "KB";
  // A remainder is certain at this point, so adding 1 rounds up: 1025 / 1024 is 1, shown as "2KB".
  return std::to_string(bytes / kKb + 1) + "KB";
}

std::string fmt_mode(FileMode mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

std::string fmt_duration(uint64_t seconds) {
  if (seconds == 0) return "0s";
  std::string out;
  constexpr std::array<std::pair<uint64_t, char>, 4> kUnits = {
      {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}};
  // The units must run from large to small, as each step leaves its remainder to the next: 90061
  // gives 1d, then 3661 gives 1h, 61 gives 1m, and 1s is left. This is also the order that
  // parse_duration demands.
  for (auto [factor, unit] : kUnits) {
    if (seconds >= factor) {
      out += std::to_string(seconds / factor);
      out += unit;
      seconds %= factor;
    }
  }
  return out;
}

std::string schedule_text(const ScheduleSpec& schedule) {
  if (const auto* cron = std::get_if<CronSchedule>(&schedule)) return cron->text;
  return fmt_duration(std::get<IntervalSchedule>(schedule).seconds);
}

}  // namespace tess
