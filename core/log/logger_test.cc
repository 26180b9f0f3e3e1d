/*
 * Drives the logger with a clock set by hand and a sink kept in memory, so that filtering, folding
 * and the closing of the log can be checked line by line without waiting. Most of these tests log
 * through one fixture, move its clock, and compare the collected lines with whole expected texts
 * or with a count. Two tests log from several threads at once and leave the clock still, which
 * makes the number of folded repeats predictable. The last group works on real files in a
 * temporary directory: first the appending and rotating functions directly, then a logger built
 * from a configuration.
 */
#include "core/log/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log/events.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Time moves only when a test assigns to it. The field has no lock, so it must not be changed
// while other threads are logging; the threaded tests leave it alone.
class ManualClock final : public Clock {
 public:
  WallTime now() const override { return time; }
  WallTime time = WallTime{} + seconds(1772337906);
};

// The clock and the lines stand before the logger because members are initialised in the order of
// declaration and the logger's initialiser uses both.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryLines> lines = std::make_shared<MemoryLines>();
  Logger logger{"watch", LogFormat::Text, LogLevel::Info, MemorySink{lines}, clock};

  // Seconds count from the fixed start, not from the previous call: at(5) followed by at(9) leaves
  // the clock at second 9, not 14.
  void at(int s) { clock->time = WallTime{} + seconds(1772337906 + s); }
};

// The event has both a path and an error, so it can be folded. Two calls with equal arguments give
// events that count as repeats of each other.
LogEvent failure(std::string path, std::string error = "boom") {
  LogEvent e{"fs.error", LogLevel::Error, {}, std::nullopt};
  e.with("path", std::move(path)).with("error", std::move(error));
  return e;
}

TEST(Logger, LevelFilterAndDiscard) {
  Fixture f;
  f.logger.log_event(LogEvent{"watch.ready", LogLevel::Debug, {}, std::nullopt});
  EXPECT_TRUE(f.lines->lines().empty());

  Logger discard("watch", LogFormat::Text, LogLevel::Debug, DiscardSink{}, f.clock);
  // The level given here would let even Debug through, yet Error is reported as disabled: with a
  // sink that discards everything no level is worth formatting.
  EXPECT_FALSE(discard.log_level_enabled(LogLevel::Error));
  EXPECT_TRUE(f.logger.log_level_enabled(LogLevel::Info));
  EXPECT_FALSE(f.logger.log_level_enabled(LogLevel::Debug));
}

TEST(Logger, ErrorWithoutErrorFieldIsNeverFolded) {
  Fixture f;
  LogEvent e{"watch.locked", LogLevel::Error, {}, std::nullopt};
  // The clock stands still and the three events are equal, so they would fold if the level alone
  // decided it. Three lines show that the error field is what makes an event foldable.
  for (int i = 0; i < 3; ++i) f.logger.log_event(e);
  EXPECT_EQ(f.lines->lines().size(), 3u);
}

TEST(Logger, FoldsRepeatsForAMinute) {
  Fixture f;
  // The event at 0 is written and opens the window; those at 10 and 20 are only counted. The one
  // at 65 is past the minute, so it is written at once and carries repeated=2, the two held back,
  // without counting itself.
  for (int s : {0, 10, 20, 65}) {
    f.at(s);
    f.logger.log_event(failure("a.jpg"));
  }
  const auto lines = f.lines->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026-03-01T04:05:06Z ERROR fs.error      a.jpg error=boom");
  EXPECT_EQ(lines[1], "2026-03-01T04:06:11Z ERROR fs.error      a.jpg error=boom repeated=2");
}

TEST(Logger, FoldKeyIsNamePathAndError) {
  Fixture f;
  f.logger.log_event(failure("a.jpg"));
  f.logger.log_event(failure("b.jpg"));
  f.logger.log_event(failure("a.jpg", "other"));
  LogEvent no_path{"disk.low", LogLevel::Warn, {}, std::nullopt};
  no_path.with("error", "x");
  // Without a path the key still works: the first of these is written and the second is held back.
  // With the three different failures above, that makes four lines.
  f.logger.log_event(no_path);
  f.logger.log_event(no_path);
  EXPECT_EQ(f.lines->lines().size(), 4u);
}

TEST(Logger, ADirectoryFieldTellsEventsApartLikeAPath) {
  Fixture f;
  // The third event repeats the first, although another directory came in between, so two lines
  // remain. Without the directory in the key the second would have been held back too.
  for (const char* dir : {"/site/a", "/site/b", "/site/a"}) {
    f.logger.log_event(make_log_event(events::kWatchLimit,
                                      {{"dir", dir}, {"error", "No space left on device"}}));
  }
  EXPECT_EQ(f.lines->lines().size(), 2u);
}

TEST(Logger, ClockSetBackWritesAtOnce) {
  Fixture f;
  f.at(100);
  f.logger.log_event(failure("a.jpg"));
  f.at(110);
  f.logger.log_event(failure("a.jpg"));
  // Second 50 lies before the window's start at 100. The event is written at once with the one
  // repeat from 110, instead of being held back until the clock has caught up again.
  f.at(50);
  f.logger.log_event(failure("a.jpg"));
  const auto lines = f.lines->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("repeated=1"));
}

TEST(Logger, FinalFlushWritesTheLastRepeatAtFlushTime) {
  Fixture f;
  LogEvent first = failure("a.jpg");
  f.logger.log_event(first);
  f.at(5);
  // The attempt field is no part of the fold key, so these events still repeat the first one. The
  // flushed line shows the fields of the latest repeat, attempt=3, but the time of the flush,
  // second 12, which is 04:05:18.
  f.logger.log_event(failure("a.jpg").with("attempt", 2));
  f.at(9);
  f.logger.log_event(failure("a.jpg").with("attempt", 3));
  f.at(12);
  f.logger.flush_log(true);
  const auto lines = f.lines->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "2026-03-01T04:05:18Z ERROR fs.error      a.jpg error=boom attempt=3 repeated=2");
  // The map is empty now: the next equal event is written at once.
  f.logger.log_event(failure("a.jpg"));
  EXPECT_EQ(f.lines->lines().size(), 3u);
}

TEST(Logger, TheLastEventComesAfterTheRepeatsHeldBack) {
  Fixture f;
  f.logger.log_event(failure("a.jpg"));
  f.at(5);
  f.logger.log_event(failure("a.jpg"));
  f.at(9);
  // No flush is called before this: the last event itself brings out the held repeat as the second
  // line and then follows it, both at second 9.
  f.logger.log_last_event(LogEvent{"stop", LogLevel::Info, {}, "stopped"});
  const auto lines = f.lines->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("a.jpg error=boom repeated=1")) << lines[1];
  EXPECT_EQ(lines[2], "2026-03-01T04:05:15Z INFO  stop          stopped");
  // Nothing is left to flush after it.
  f.logger.flush_log(true);
  EXPECT_EQ(f.lines->lines().size(), 3u);
}

TEST(Logger, NothingIsWrittenAfterTheLastEventWhileOtherThreadsGoOnLogging) {
  constexpr size_t kThreads = 4;
  Fixture f;
  std::atomic<bool> done{false};
  // Each thread logs its error twice (written at once, then held back) before
  // any goes on, and goes on logging while the last event is logged, yielding
  // between rounds: the last event waits for a moment when none is logging.
  std::barrier logged_twice(kThreads + 1);
  // Counts the finished rounds of each thread. The vector gets its full size here because atomics
  // can be neither copied nor moved, so it could not grow later.
  std::vector<std::atomic<uint64_t>> rounds(kThreads);
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop variable changes while the thread runs; the
    // rest is shared by reference and outlives the threads, which are joined further down.
    workers.emplace_back([&, i] {
      const std::string path = std::to_string(i) + ".jpg";
      const auto round = [&] {
        f.logger.log_event(LogEvent{"convert.done", LogLevel::Info, {}, path});
        f.logger.log_event(failure(path));
        rounds[i].fetch_add(1);
      };
      round();
      round();
      logged_twice.arrive_and_wait();
      while (!done.load()) {
        round();
        std::this_thread::yield();
      }
    });
  }
  // The main thread is the extra party of the barrier. Once it passes, each thread has one error
  // written and at least one repeat held back, so the last event has something to flush for each
  // of them.
  logged_twice.arrive_and_wait();
  f.logger.log_last_event(LogEvent{"stop", LogLevel::Info, {}, "stopped"});
  // Each thread then logs a whole round begun after the last event.
  for (const auto& count : rounds) {
    // One more round is not enough, because it may have begun before the last event. With a count
    // of 5, the sixth round may be under way already, but the seventh begins after this read.
    const uint64_t after_stop = count.load() + 2;
    while (count.load() < after_stop) std::this_thread::yield();
  }
  done.store(true);
  // Destroying the threads joins them, so the flag must be set first or their loops would never
  // end.
  workers.clear();
  // The rounds logged after the close must have left nothing behind: even a final flush may add no
  // line after the last event.
  f.logger.flush_log(true);
  const auto lines = f.lines->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("stop          stopped")) << lines.back();
  // Each thread's error is written twice: at its first time, and before the
  // last event with the count of its repeats.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.find("repeated=") != std::string::npos;
            }),
            std::ptrdiff_t(kThreads));
}

TEST(Logger, NonFinalFlushWritesOnlyDueEntries) {
  Fixture f;
  f.logger.log_event(failure("a.jpg"));
  f.logger.log_event(failure("a.jpg"));
  f.logger.log_event(failure("b.jpg"));
  // Half a minute in, neither window is over, so the flush writes nothing and the two first
  // occurrences remain the only lines.
  f.at(30);
  f.logger.flush_log(false);
  EXPECT_EQ(f.lines->lines().size(), 2u);
  // A window is due at exactly 60 seconds, not only after them. The entry of a.jpg has one repeat
  // to report.
  f.at(60);
  f.logger.flush_log(false);
  auto lines = f.lines->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "2026-03-01T04:06:06Z ERROR fs.error      a.jpg error=boom repeated=1");
  // Both entries were removed: b.jpg (count 0) silently.
  f.logger.log_event(failure("b.jpg"));
  EXPECT_EQ(f.lines->lines().size(), 4u);
}

TEST(Logger, RepeatedIsTheLastJsonField) {
  auto clock = std::make_shared<ManualClock>();
  auto lines = std::make_shared<MemoryLines>();
  Logger logger("watch", LogFormat::Json, LogLevel::Info, MemorySink{lines}, clock);
  LogEvent warn{"convert.failed", LogLevel::Warn, {}, std::nullopt};
  // The format field is added after path and error and keeps that place in the output; the repeat
  // count still goes behind it. The event is a warning, which folds just like an error.
  warn.with("path", "a.gif").with("error", "bad").with("format", "webp");
  logger.log_event(warn);
  logger.log_event(warn);
  logger.flush_log(true);
  ASSERT_EQ(lines->lines().size(), 2u);
  EXPECT_EQ(lines->lines()[1],
            "{\"ts\":\"2026-03-01T04:05:06Z\",\"level\":\"warn\",\"event\":\"convert.failed\","
            "\"form\":\"watch\",\"path\":\"a.gif\",\"error\":\"bad\",\"format\":\"webp\","
            "\"repeated\":1}");
}

TEST(Logger, ManyThreadsWriteWholeLines) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) {
        // The path differs by thread and the error takes three values, so each thread owns three
        // fold keys. Of its 200 failures the first three are written and the other 197 are held
        // back.
        f.logger.log_event(failure("p" + std::to_string(t), "e" + std::to_string(i % 3)));
        f.logger.log_event(LogEvent{"convert.done", LogLevel::Info, {}, std::nullopt}.with("n", i));
        // The clock never moves here, so these flushes find no window over and leave the expected
        // count alone; they are there to run against the logging threads.
        if (i % 50 == 0) f.logger.flush_log(false);
      }
    });
  }
  // The final flush has to come after the joins, or events logged later would open new entries and
  // change the count.
  for (auto& t : threads) t.join();
  f.logger.flush_log(true);
  // Per thread: 200 plain lines, 3 first failures and 3 final repeats.
  EXPECT_EQ(f.lines->lines().size(), 8u * (200 + 3 + 3));
}

// The test framework builds a new object for each test, so each one starts with a directory of its
// own.
class LogFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"log"};
};

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
  const fs::path log = dir_ / "watch.log";
  const FileSink sink{log, 100, 2};
  test::write_file(log, std::string(60, 'a'));
  ASSERT_TRUE(append_log_line(sink, std::string(39, 'b')));  // 60 + 39 + 1 = 100
  EXPECT_EQ(fs::file_size(log), 100u);
  EXPECT_FALSE(fs::exists(rotated_log_path(log, 1)));
  // The file is full to the byte: 100 + 1 + 1 = 102 passes the limit, so the old content moves to
  // the first rotated file before this line is written.
  ASSERT_TRUE(append_log_line(sink, "c"));
  EXPECT_EQ(test::read_file(log), "c\n");
  EXPECT_EQ(fs::file_size(rotated_log_path(log, 1)), 100u);
}

TEST_F(LogFileTest, EmptyOrMissingFileNeverRotates) {
  const fs::path log = dir_ / "sub" / "dir" / "watch.log";  // directories are created
  const FileSink sink{log, 10, 2};
  // The line takes 51 bytes with its newline and the limit is 10. It is written whole all the
  // same, since rotating a file without content would gain no room.
  ASSERT_TRUE(append_log_line(sink, std::string(50, 'x')));
  EXPECT_FALSE(fs::exists(rotated_log_path(log, 1)));
  test::write_file(log, "");
  ASSERT_TRUE(append_log_line(sink, std::string(50, 'y')));
  EXPECT_FALSE(fs::exists(rotated_log_path(log, 1)));
}

TEST_F(LogFileTest, RotationKeepsKeepFiles) {
  const fs::path log = dir_ / "watch.log";
  const struct {
    uint32_t keep;
    std::vector<std::string> after;  // contents of the file, .1, .2, .3 ("-" when missing)
  } cases[] = {
      {2, {"new\n", "cur", "one", "three"}},  // .3 lies beyond keep: untouched
      {3, {"new\n", "cur", "one", "two"}},
      {1, {"new\n", "cur", "two", "three"}},
      {0, {"new\n", "one", "two", "three"}},
  };
  for (const auto& c : cases) {
    test::write_file(log, "cur");
    test::write_file(rotated_log_path(log, 1), "one");
    test::write_file(rotated_log_path(log, 2), "two");
    test::write_file(rotated_log_path(log, 3), "three");
    // The limit of 4 forces a rotation in each case: 3 bytes are there and 4 more are coming. With
    // keep 2, "cur" moves to .1 and "one" to .2, which drops "two". With keep 0, "cur" is dropped
    // and the numbered files stay as they are.
    ASSERT_TRUE(append_log_line(FileSink{log, 4, c.keep}, "new"));
    for (int i = 0; i < 4; ++i) {
      const fs::path p = i == 0 ? log : rotated_log_path(log, i);
      EXPECT_EQ(fs::exists(p) ? test::read_file(p) : "-", c.after[i]) << "keep " << c.keep << " file " << i;
    }
    for (int i = 1; i <= 3; ++i) fs::remove(rotated_log_path(log, i));
  }
}

TEST_F(LogFileTest, NewLoggerUsesTheConfiguredFile) {
  Config config;
  config.log.file = dir_ / "watch.log";
  config.log.format = LogFormat::Json;
  config.log.level = LogLevel::Warn;
  // The configured file wins over the terminal sink passed in. The file is read while the logger
  // still exists, so a line has to be in it when log_event returns.
  auto logger = new_logger("watch", config, StderrSink{});
  logger->log_event(LogEvent{"convert.done", LogLevel::Info, {}, std::nullopt});
  logger->log_event(LogEvent{"disk.low", LogLevel::Warn, {}, std::nullopt});
  const std::string content = test::read_file(dir_ / "watch.log");
  EXPECT_NE(content.find("\"event\":\"disk.low\",\"form\":\"watch\"}\n"), std::string::npos);
  EXPECT_EQ(content.find("convert.done"), std::string::npos);
}

TEST_F(LogFileTest, HugeLimitsSaturate) {
  Config config;
  config.log.file = dir_ / "watch.log";
  // This many MiB does not fit into 64 bits as a number of bytes. The limit saturates, so the few
  // bytes in the file stay below it and nothing is rotated.
  config.log.max_size_mb = std::numeric_limits<uint64_t>::max();
  config.log.keep = std::numeric_limits<uint32_t>::max();
  test::write_file(dir_ / "watch.log", "old");
  auto logger = new_logger("watch", config, StderrSink{});
  logger->log_event(LogEvent{"start", LogLevel::Info, {}, std::nullopt});
  EXPECT_FALSE(fs::exists(rotated_log_path(dir_ / "watch.log", 1)));
  // A rotation with the largest keep lists the directory instead of probing each number.
  test::write_file(rotated_log_path(dir_ / "watch.log", 1), "one");
  rotate_log_file(dir_ / "watch.log", std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(test::read_file(rotated_log_path(dir_ / "watch.log", 2)), "one");
  // Only the beginning is compared, because the start line that follows "old" carries the time of
  // the real clock.
  EXPECT_EQ(test::read_file(rotated_log_path(dir_ / "watch.log", 1)).substr(0, 3), "old");
}

TEST_F(LogFileTest, UnwritableFileFallsBackToStderrAndSaysSoOnce) {
  const fs::path blocker = dir_ / "blocker";
  // A regular file stands where a directory is needed, so the log file can't be created whatever
  // the permissions of the user running the test.
  test::write_file(blocker, "a file where the log directory should be");
  Config config;
  config.log.file = blocker / "watch.log";
  auto logger = new_logger("watch", config, StderrSink{});
  ::testing::internal::CaptureStderr();
  logger->log_event(LogEvent{"start", LogLevel::Info, {}, std::nullopt});
  logger->log_event(LogEvent{"stop", LogLevel::Info, {}, std::nullopt});
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One notice and the two events: the second failure is not announced again. The lines begin with
  // the real time, so the checks below look only at what follows it.
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_NE(lines[0].find("ERROR log.error     cannot write the log file " + blocker.string()),
            std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("; events go to the standard error stream")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("INFO  start"));
  EXPECT_TRUE(lines[2].ends_with("INFO  stop"));
}

}  // namespace
}  // namespace tess
