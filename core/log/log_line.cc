/*
 * Renders a log event as one line of text or JSON, with the time in UTC. Text goes through two
 * stages: single values are quoted where they would be ambiguous, then the finished line is
 * trimmed and its remaining control characters are escaped. JSON lines skip both stages and rely
 * on the serializer's own escaping.
 */
#include "core/log/log_line.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "core/config/values.h"
#include "core/utf8.h"

namespace tess {
namespace {

void append_braced_escape(std::string& out, char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
  out += buffer;
}

// Characters that a quoted value shows as an escape: controls, format
// characters, separators other than the space, private use, unassigned
// code points and combining marks.
bool unprintable(char32_t cp) {
  // The plain space belongs to U_SPACE_SEPARATOR, so it has to be let through before the switch.
  if (cp == U' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

// Characters that the pass over a whole text line escapes.
bool escaped_in_line(char32_t cp) {
  // Covers the C0 and C1 controls with DEL, the line and paragraph separators, and the
  // bidirectional embedding, override and isolate controls. Backslashes are not included, so
  // escapes already made by quoting are not escaped twice.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}


// Removes trailing white space, then escapes what a terminal or journal
// would otherwise interpret.
std::string finish_text_line(std::string_view line) {
  std::u32string points;
  for (size_t pos = 0; pos < line.size();) points += decode_utf8(line, pos);
  // Trimming comes before escaping; otherwise a final line feed would turn into a visible "\n" and
  // stay.
  while (!points.empty() && u_isUWhiteSpace(static_cast<UChar32>(points.back()))) {
    points.pop_back();
  }
  std::string out;
  out.reserve(line.size());
  for (const char32_t cp : points) {
    if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (escaped_in_line(cp)) {
      append_braced_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string padded(std::string_view text, size_t width) {
  std::string out(text);
  // Width is counted in bytes, and longer text is kept whole, not cut.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string compact_json(const LogValue& value) {
  // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, LogValue::error_handler_t::replace);
}

std::string format_text_line(const LogEvent& event, WallTime time) {
  std::string level(log_level_name(event.level));
  // Works only because the level names consist of the letters a to z.
  for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
  std::string line =
      format_utc_timestamp(time) + " " + padded(level, 5) + " " + padded(event.name, 13);
  std::string rest;
  if (event.message) {
    rest = *event.message;
    // With a message, the other fields are left out of the text line; only the first "repeated" is
    // added.
    if (const LogValue* repeated = event.find("repeated")) rest += " repeated=" + compact_json(*repeated);
  } else {
    // Items joined by single spaces: the bare path text first (an empty one
    // is an item too), then key=value for every other field.
    bool first = true;
    const auto add = [&](const std::string& item) {
      if (!first) rest += ' ';
      rest += item;
      first = false;
    };
    const LogValue* path = event.find("path");
    // An empty path still clears `first`, so the next item gets its own space: path "" and k=v
    // give " k=v".
    if (path != nullptr && path->is_string()) add(path->get_ref<const std::string&>());
    for (const auto& [key, value] : event.fields) {
      // Skips "path" fields of any type, so a path holding the number 5 does not appear in the
      // text at all.
      if (key != "path") add(key + "=" + log_value_text(value));
    }
  }
  if (!rest.empty()) line += " " + rest;
  return finish_text_line(line);
}

std::string format_json_line(std::string_view form, const LogEvent& event, WallTime time) {
  LogValue object = LogValue::object();
  object["ts"] = format_utc_timestamp(time);
  object["level"] = log_level_name(event.level);
  object["event"] = event.name;
  if (!form.empty()) object["form"] = form;
  // Assigning by key replaces an earlier value in its old position. Fields n=1 and n=2 leave
  // "n":2, and a field named "level" overrides the event's level.
  for (const auto& [key, value] : event.fields) object[key] = value;
  return compact_json(object);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  static constexpr std::string_view kNames[] = {"error", "warn", "info", "debug"};
  // The level is the array index, so the order here must match the enumerators of LogLevel.
  return kNames[static_cast<int>(level)];
}

std::string format_utc_timestamp(WallTime time) {
  using namespace std::chrono;
  // Rounds down before clamping to the epoch: 1900 ms gives second 1, and one second before the
  // epoch gives 0.
  const sys_seconds seconds = std::max(floor<std::chrono::seconds>(time), sys_seconds{});
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day date{days};
  const hh_mm_ss clock{seconds - days};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::string log_value_text(const LogValue& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const bool bare = !text.empty() && text.find_first_of("= \"") == std::string::npos;
    // A bare value may still hold control characters; finish_text_line escapes them later.
    return bare ? text : quote_literal(text, '"', unprintable);
  }
  if (value.is_array()) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      // Elements are quoted one by one, so "a", "b c" and 3 become a,"b c",3, while an empty array
      // gives no text.
      out += log_value_text(value[i]);
    }
    return out;
  }
  return compact_json(value);
}

std::string format_log_line(LogFormat format, std::string_view form, const LogEvent& event,
                            WallTime time) {
  return format == LogFormat::Json ? format_json_line(form, event, time)
                                   : format_text_line(event, time);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path, uint64_t n) {
  std::filesystem::path rotated = path;
  rotated += "." + std::to_string(n);
  return rotated;
}

}  // namespace tess
