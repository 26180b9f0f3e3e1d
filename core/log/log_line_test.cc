#include "core/log/log_line.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

const WallTime kTime = WallTime{} + seconds(1772337906);  // 2026-03-01T04:05:06Z
const std::string kTs = "2026-03-01T04:05:06Z";

LogEvent event(std::string name, LogLevel level = LogLevel::Info) {
  return LogEvent{std::move(name), level, {}, std::nullopt};
}

// "watch" is passed as the form, yet no expected text line contains it: only JSON lines write the
// form.
std::string text(const LogEvent& e) { return format_log_line(LogFormat::Text, "watch", e, kTime); }

// The cases cover the epoch itself, a leap day in a century year, 1900 ms cut down to one second,
// and a time before the epoch that is raised to it.
TEST(FormatUtcTimestamp, Cases) {
  const struct {
    WallTime time;
    std::string text;
  } cases[] = {
      {WallTime{}, "1970-01-01T00:00:00Z"},
      {WallTime{} + seconds(951782400), "2000-02-29T00:00:00Z"},
      {WallTime{} + milliseconds(1900), "1970-01-01T00:00:01Z"},
      {WallTime{} - seconds(1), "1970-01-01T00:00:00Z"},
      {kTime, kTs},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.time), c.text);
}

// Most awkward values also contain a space, because only an empty value, a space, "=" or a double
// quote triggers quoting, and the escapes belong to the quoted form. The NUL case passes its
// length of 6, since a plain literal would end at the NUL.
TEST(LogValueText, Cases) {
  const struct {
    LogValue value;
    std::string text;
  } cases[] = {
      {"webp", "webp"},
      {"no such file", "\"no such file\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash x", "\"back\\\\slash x\""},
      {"line\nfeed x", "\"line\\nfeed x\""},
      {std::string("nul\0 x", 6), "\"nul\\0 x\""},
      {"tab\t cr\r", "\"tab\\t cr\\r\""},
      {"esc\x1b x", "\"esc\\u{1b} x\""},
      {"nbsp\u00a0 x", "\"nbsp\\u{a0} x\""},
      {"e\u0301 x", "\"e\\u{301} x\""},
      {"pua\ue000 x", "\"pua\\u{e000} x\""},
      {"caf\u00e9 x", "\"caf\u00e9 x\""},
      {"bare\x1b", "bare\x1b"},  // escaped later by the line pass
      {LogValue::array({"a", "b c", 3}), "a,\"b c\",3"},
      {LogValue::array(), ""},
      {42, "42"},
      {-7, "-7"},
      {1.5, "1.5"},
      {true, "true"},
      {nullptr, "null"},
      {LogValue{{"k", 1}}, "{\"k\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value_text(c.value), c.text) << c.value.dump();
}

// The name column is 13 bytes wide, so "x" is followed by 12 spaces of padding and one separator,
// while a 22-byte name runs past the column uncut. The path comes first wherever it was added, and
// a numeric path is dropped. The quoted line feed shows one backslash, which proves that the line
// pass leaves finished escapes alone.
TEST(FormatLogLine, TextLines) {
  const struct {
    LogEvent event;
    std::string rest;  // after the timestamp and a space
  } cases[] = {
      {event("convert.done").with("path", "a.jpg").with("format", "webp"),
       "INFO  convert.done  a.jpg format=webp"},
      {event("start"), "INFO  start"},
      {event("fs.error", LogLevel::Error).with("path", "my dir/a b.jpg").with("error", "no such file"),
       "ERROR fs.error      my dir/a b.jpg error=\"no such file\""},
      {event("x").with("path", 5).with("k", ""), "INFO  x             k=\"\""},
      {event("x").with("k", "v").with("path", "p"), "INFO  x             p k=v"},
      {event("x").with("path", "").with("k", "v"), "INFO  x              k=v"},
      {event("a.very.long.event.name", LogLevel::Debug), "DEBUG a.very.long.event.name"},
      {event("x").with("e", "quoted\nline x"), "INFO  x             e=\"quoted\\nline x\""},
      {event("x").with("e", "esc\x1b"), "INFO  x             e=esc\\u{1b}"},
      {event("x").with("e", "tab\tend"), "INFO  x             e=tab\\tend"},
      {event("x").with("e", "del\x7f"), "INFO  x             e=del\\u{7f}"},
      {event("x").with("e", "c1\u0085x"), "INFO  x             e=c1\\u{85}x"},
      {event("x").with("e", "bidi\u2066x"), "INFO  x             e=bidi\\u{2066}x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.event), kTs + " " + c.rest);
}

// Trailing white space, a final line feed included, is removed and not escaped. An empty message
// leaves just the level and name, without their padding. Backslashes, quotes and "=" inside a
// message stay as they are, since messages are never quoted.
TEST(FormatLogLine, TextMessages) {
  auto message = [](std::string m) {
    LogEvent e = event("disk.low", LogLevel::Warn);
    e.message = std::move(m);
    return e;
  };
  LogEvent repeated = message("it failed");
  // Of these three fields only "repeated" may reach the text line, because the event has a
  // message.
  repeated.with("path", "a.jpg").with("error", "boom").with("repeated", 4);
  const struct {
    LogEvent event;
    std::string rest;
  } cases[] = {
      {repeated, "WARN  disk.low      it failed repeated=4"},
      {message("ends in a line feed\n"), "WARN  disk.low      ends in a line feed"},
      {message("trailing  \t "), "WARN  disk.low      trailing"},
      {message(""), "WARN  disk.low"},
      {message("rlo\u202e ps\u2029 ls\u2028 e\u00e9"),
       "WARN  disk.low      rlo\\u{202e} ps\\u{2029} ls\\u{2028} e\u00e9"},
      {message("a\\b \"q\" = x"), "WARN  disk.low      a\\b \"q\" = x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.event), kTs + " " + c.rest);
}

TEST(FormatLogLine, JsonLines) {
  LogEvent e = event("convert.done").with("path", "a.jpg").with("format", "webp");
  // Set so that the comparison fails if JSON lines ever start to include the message.
  e.message = "not written";
  EXPECT_EQ(format_log_line(LogFormat::Json, "watch", e, kTime),
            "{\"ts\":\"" + kTs +
                "\",\"level\":\"info\",\"event\":\"convert.done\",\"form\":\"watch\","
                "\"path\":\"a.jpg\",\"format\":\"webp\"}");

  // The field "level" replaces the event's own level without moving it, the second "n" replaces
  // the first, and the empty form leaves out the "form" key.
  LogEvent overwrite = event("x", LogLevel::Warn).with("level", "mine").with("n", 1).with("n", 2);
  EXPECT_EQ(format_log_line(LogFormat::Json, "", overwrite, kTime),
            "{\"ts\":\"" + kTs + "\",\"level\":\"mine\",\"event\":\"x\",\"n\":2}");

  // The control character 0x01 is escaped, while DEL and the accented letter stay as raw UTF-8.
  // The trailing space survives because JSON lines are not trimmed.
  LogEvent escapes = event("x").with("e", "q\"\\\n\x01\x7f\u00e9 ");
  EXPECT_EQ(format_log_line(LogFormat::Json, "watch", escapes, kTime),
            "{\"ts\":\"" + kTs +
                "\",\"level\":\"info\",\"event\":\"x\",\"form\":\"watch\","
                "\"e\":\"q\\\"\\\\\\n\\u0001\x7f\u00e9 \"}");
}

TEST(RotatedLogPath, AppendsToTheWholeName) {
  EXPECT_EQ(rotated_log_path("/var/log/watch.log", 2), "/var/log/watch.log.2");
}

}  // namespace
}  // namespace tess
