/*
 * Drives log_outcomes with hand-built records and checks the events it logs, with no image
 * converted. Both tests walk a table: each case fills a fresh Record, stores the outcome with
 * set_outcome, passes one timing so that one event is due, and compares the result. The first
 * reads text lines through a logger swapped in for the case; the second reads JSON events from the
 * site, whose log has to be emptied between cases.
 */
#include "worker/outcome_events.h"

#include <gtest/gtest.h>

#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Json;
using testing::Site;

SourceKey key_of(const std::string& text) { return *parse_source_key(text); }

// The text line of each outcome: level, event and message with the percent
// sign rules, the reason and the notes.
TEST(OutcomeEventsTest, OutcomeMessages) {
  Site site;
  Converter converter = site.open_converter();
  struct Case {
    VariantFormat format;
    uint64_t before;
    Outcome outcome;
    bool smallest_rejected;
    std::vector<std::string> notes;
    std::string line;  // after the time stamp
  };
  // The percentage is the change against the original: 1000 to 375 gives -62.5%, 1000 to 1040
  // gives +4.0%, and an original of 0 bytes gives +0.0% instead of a division by zero. The
  // smallest flag adds its reason to the AVIF and leaves the WebP line alone. Notes are left out
  // of unsupported and failed lines.
  const Case cases[] = {
      {VariantFormat::Webp, 1000, Outcome::adopted(375), false, {},
       "INFO  convert.done  a.jpg webp=adopted 1000\u2192375 (-62.5%) 12ms"},
      {VariantFormat::Webp, 1000, Outcome::rejected(1040), false, {},
       "INFO  convert.done  a.jpg webp=rejected 1000\u21921040 (+4.0%) 12ms"},
      {VariantFormat::Webp, 1000, Outcome::rejected(1000), false, {},
       "INFO  convert.done  a.jpg webp=rejected 1000\u21921000 (+0.0%) 12ms"},
      {VariantFormat::Webp, 0, Outcome::rejected(10), false, {},
       "INFO  convert.done  a.jpg webp=rejected 0\u219210 (+0.0%) 12ms"},
      {VariantFormat::Avif, 1000, Outcome::rejected(400), true,
       {"ExifDropped", "OrientationApplied(6)"},
       "INFO  convert.done  a.jpg avif=rejected 1000\u2192400 (-60.0%) 12ms larger than the webp "
       "notes=ExifDropped,OrientationApplied(6)"},
      {VariantFormat::Webp, 1000, Outcome::adopted(625), true, {"ExifDropped"},
       "INFO  convert.done  a.jpg webp=adopted 1000\u2192625 (-37.5%) 12ms notes=ExifDropped"},
      {VariantFormat::Webp, 1000, Outcome::unsupported("size 1000 bytes is at or below min_size (1KB)"),
       false, {"ExifDropped"},
       "INFO  convert.done  a.jpg webp=unsupported size 1000 bytes is at or below min_size (1KB)"},
      {VariantFormat::Avif, 1000, Outcome::failed("decode failed: JPEG: no header"), false,
       {"ExifDropped"}, "WARN  convert.failed a.jpg avif=failed decode failed: JPEG: no header"},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<MemoryLines>();
    // A new logger and line buffer per case keep earlier lines out of the count below.
    converter.logger = std::make_shared<Logger>("watch", LogFormat::Text, LogLevel::Info,
                                                MemorySink{lines}, system_clock());
    Record record;
    record.source.size = c.before;
    record.notes = c.notes;
    set_outcome(record, c.format, c.outcome);
    log_outcomes(converter, key_of("a.jpg"), record, {{c.format, 12}}, c.smallest_rejected);
    ASSERT_EQ(lines->lines().size(), 1u) << c.line;
    const std::string line = lines->lines()[0];
    // Cuts the time stamp, which varies, by dropping all up to the first space; this relies on a
    // stamp without spaces.
    EXPECT_EQ(line.substr(line.find(' ') + 1), c.line);
  }
}

// The JSON fields of each outcome's event, in order.
TEST(OutcomeEventsTest, OutcomeFields) {
  Site site;
  Converter converter = site.open_converter();
  site.clear_events();
  struct Case {
    VariantFormat format;
    Outcome outcome;
    bool smallest_rejected;
    bool notes;
    std::string event;
    std::vector<std::string> fields;  // after ts, level, event, form
  };
  // Sizes appear when an encoded result exists, so rejected has them and unsupported and failed do
  // not. A failure's text goes under "error" instead of "reason".
  const Case cases[] = {
      {VariantFormat::Avif, Outcome::rejected(400), true, true, "convert.done",
       {"bytes_before", "bytes_after", "reason", "path", "format", "outcome", "ms", "notes"}},
      {VariantFormat::Webp, Outcome::rejected(400), true, false, "convert.done",
       {"bytes_before", "bytes_after", "path", "format", "outcome", "ms"}},
      {VariantFormat::Webp, Outcome::unsupported("x"), false, true, "convert.done",
       {"reason", "path", "format", "outcome", "ms", "notes"}},
      {VariantFormat::Avif, Outcome::failed("y"), false, false, "convert.failed",
       {"error", "path", "format", "outcome", "ms"}},
  };
  for (const Case& c : cases) {
    Record record;
    record.source.size = 1000;
    if (c.notes) record.notes = {"ExifDropped"};
    set_outcome(record, c.format, c.outcome);
    log_outcomes(converter, key_of("a.jpg"), record, {{c.format, 7}}, c.smallest_rejected);
    const auto events = site.events();
    ASSERT_EQ(events.size(), 1u) << c.event;
    // Refers into the local copy of the events, so clearing the site's log on the next line leaves
    // it valid.
    const Json& event = events[0];
    site.clear_events();
    EXPECT_EQ(event["event"], c.event);
    EXPECT_EQ(event["level"], c.event == "convert.failed" ? "warn" : "info");
    std::vector<std::string> keys;
    for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
    // Compares order as well as presence, past the four leading keys that each event shares.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.end()), c.fields) << c.event;
    EXPECT_EQ(event["path"], "a.jpg");
    EXPECT_EQ(event["format"], std::string(format_name(c.format)));
    EXPECT_EQ(event["outcome"], std::string(outcome_name(c.outcome.result)));
    EXPECT_EQ(event["ms"], 7);
  }
}

}  // namespace
}  // namespace tess
