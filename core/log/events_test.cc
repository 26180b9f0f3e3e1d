/*
 * Checks the event catalogue for unique, well-formed names, then sends events through a real
 * logger and compares the output. A fixed clock and an in-memory sink make the expected lines
 * exact.
 */
#include "core/log/events.h"

#include <gtest/gtest.h>

#include <set>

#include "core/log/logger.h"

namespace tess {
namespace {

// Lower-case words of letters and "_", one bare word or an area and a word
// joined by one dot.
bool well_formed(std::string_view name) {
  size_t dots = 0;
  for (const char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!(c >= 'a' && c <= 'z') && c != '_') {
      return false;
    }
  }
  // The emptiness test comes before front() and back(), which need a non-empty view. "fs.error"
  // passes with one dot; "fs." fails on its last character.
  return dots <= 1 && !name.empty() && name.front() != '.' && name.back() != '.';
}

TEST(Events, NamesAreUniqueAndWellFormed) {
  std::set<std::string_view> names;
  for (const Event& event : events::kAll) {
    EXPECT_TRUE(well_formed(event.name)) << event.name;
    // insert() reports false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(event.name).second) << event.name;
  }
}

class ManualClock final : public Clock {
 public:
  WallTime now() const override { return WallTime{} + std::chrono::seconds(1772337906); }
};

TEST(Events, LogToWritesNameLevelFieldsAndMessage) {
  auto lines = std::make_shared<MemoryLines>();
  Logger logger("watch", LogFormat::Json, LogLevel::Debug, MemorySink{lines},
                std::make_shared<ManualClock>());
  log_to(logger, events::kPrune, {{"path", "a.jpg"}});
  // The message is passed but absent from the expected line, because JSON lines carry only the
  // fields.
  log_to(logger, events::kWatchLimit, {}, "more directories cannot be watched");
  const std::string head = R"({"ts":"2026-03-01T04:05:06Z",)";
  EXPECT_EQ(lines->lines(),
            (std::vector<std::string>{
                head + R"("level":"info","event":"prune","form":"watch","path":"a.jpg"})",
                head + R"("level":"warn","event":"watch.limit","form":"watch"})"}));

  const LogEvent event = make_log_event(events::kFsError, {{"error", "boom"}}, "why");
  EXPECT_EQ(event.name, "fs.error");
  EXPECT_EQ(event.level, LogLevel::Error);
  EXPECT_EQ(event.fields.size(), 1u);
  EXPECT_EQ(event.message, "why");
}

}  // namespace
}  // namespace tess
