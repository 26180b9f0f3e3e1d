/*
 * Tests the state file by running the recording functions on a temporary state directory and
 * comparing the resulting text or JSON. The status functions are tested without files, on states
 * built in memory around one fixed time. Between them the cases cover malformed content, the
 * ten-start limit, the 600-second boundary and the conditions for showing a failure.
 */
#include "watch/svcstate.h"

#include <sys/stat.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Fixed so that texts and ages can be compared exactly; in Unix seconds it is 1798200000, the
// number expected in the first test.
const SystemTime kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 25} + 12h;

class ServiceStateFile : public ::testing::Test {
 protected:
  ServiceStateFile() {
    config.state_dir = dir / "state";
    std::filesystem::create_directories(config.state_dir);
  }
  std::string text() const { return test::read_file(service_state_path(config.state_dir)); }
  // Goes around save_service_state, so a test can place content that is not JSON at all.
  void write(std::string_view content) const { test::write_file(service_state_path(config.state_dir), content); }

  test::TempDir dir{"svcstate"};
  Config config;
};

TEST_F(ServiceStateFile, FirstStartThenStopByteForByte) {
  // There is no stop to carry over yet, and the call must not create the file.
  record_failure_on_start(config);
  EXPECT_FALSE(std::filesystem::exists(service_state_path(config.state_dir)));
  record_start(config, kNoon);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(text(), "{\n  \"starts\": [\n    1798200000\n  ],\n  \"pid\": " + pid +
                        ",\n  \"started\": \"2026-12-25T12:00:00Z\",\n  \"stopped\": null\n}\n");
  // 90 seconds after noon gives the 12:01:30 expected below; `starts`, `pid` and `started` must
  // come through the stop unchanged.
  record_stop(config, 0, std::nullopt, kNoon + 90s);
  EXPECT_EQ(text(), "{\n  \"starts\": [\n    1798200000\n  ],\n  \"pid\": " + pid +
                        ",\n  \"started\": \"2026-12-25T12:00:00Z\",\n  \"stopped\": {\n"
                        "    \"at\": \"2026-12-25T12:01:30Z\",\n    \"exit_code\": 0,\n"
                        "    \"error\": null\n  }\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(service_state_path(config.state_dir).c_str(), &info), 0);
  // Read and write for owner and group, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ServiceStateFile, KeepsTheLastTenStartsAndDropsBadEntries) {
  // Of these entries only 7 is a non-negative integer, so the first record_start drops the other
  // three.
  write(R"({"other": [1], "starts": [-5, "x", 1.5, 7], "pid": 1})");
  // Eleven starts at 100 to 1100 join the 7, which makes twelve; the limit of ten pushes out 7 and
  // 100, so the expected list begins at 200.
  for (int i = 1; i <= 11; ++i) record_start(config, SystemTime{} + std::chrono::seconds(100 * i));
  std::optional<Json> state = load_service_state(config);
  ASSERT_TRUE(state);
  Json expected = Json::array();
  for (int i = 2; i <= 11; ++i) expected.push_back(100 * i);
  EXPECT_EQ((*state)["starts"], expected);
  // Keys found in the file stay where they were; new ones are appended.
  EXPECT_EQ(state->begin().key(), "other");
  EXPECT_EQ((*state)["pid"], ::getpid());
}

TEST_F(ServiceStateFile, AFailedStopBecomesTheLastFailureAtTheNextStart) {
  record_start(config, kNoon);
  record_stop(config, 2, "configuration: bad", kNoon + 1s);
  // The order of a real start: the failure is copied to `last_failure` before record_start sets
  // `stopped` to null.
  record_failure_on_start(config);
  record_start(config, kNoon + 10s);
  std::optional<Json> state = load_service_state(config);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["stopped"], nullptr);
  EXPECT_EQ((*state)["last_failure"]["exit_code"], 2);
  EXPECT_EQ((*state)["last_failure"]["error"], "configuration: bad");
  // A clean stop does not clear it.
  record_stop(config, 0, std::nullopt, kNoon + 20s);
  // The recorded stop now has exit code 0, so this returns without writing and the failure with
  // code 2 remains.
  record_failure_on_start(config);
  EXPECT_EQ((*load_service_state(config))["last_failure"]["exit_code"], 2);
}

TEST_F(ServiceStateFile, UnreadableOrNonObjectFilesStartANewObject) {
  // The last is a failed stop nested deeper than copying it could recurse.
  const std::string deep =
      R"({"stopped": {"exit_code": 1, "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  for (const std::string& content : {std::string("not json"), std::string("[1, 2]"), std::string("42"), deep}) {
    write(content);
    record_failure_on_start(config);
    // Unchanged text matters most for the deep case: it holds a stop with exit code 1, so had it
    // been loaded as an object, the file would have been rewritten with a `last_failure`.
    EXPECT_EQ(text(), content);
    record_start(config, kNoon);
    std::optional<Json> state = load_service_state(config);
    // Shows only the first 40 characters on failure, as the deep text has over 400000.
    ASSERT_TRUE(state && state->is_object()) << content.substr(0, 40);
    EXPECT_EQ((*state)["starts"].size(), 1u);
  }
}

// An `at` or `error` that is not a string is treated as missing, while an exit code that is
// fractional or beyond the signed 64-bit range gives no description at all. A stop that is JSON
// null has no members and gives none as well.
TEST(DescribeFailure, Cases) {
  const struct {
    const char* stop;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"at": "2026-12-25T03:00:00Z", "exit_code": 0, "error": null})", std::nullopt},
      {R"({"at": "2026-12-25T03:00:00Z", "exit_code": 1, "error": null})", "2026-12-25T03:00:00Z, exit code 1"},
      {R"({"at": "A", "exit_code": 2, "error": "E"})", "A, exit code 2: E"},
      {R"({"exit_code": -1})", "?, exit code -1"},
      {R"({"at": 5, "exit_code": 3, "error": 7})", "?, exit code 3"},
      {R"({"at": "A", "exit_code": 1.5})", std::nullopt},
      {R"({"at": "A", "exit_code": 18446744073709551615})", std::nullopt},
      {R"({"at": "A"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_failure(Json::parse(c.stop)), c.text) << c.stop;
}

// Builds a state whose starts lie the given numbers of seconds before kNoon; a negative number
// lies after it, so -30 is half a minute in the future. `pid` and `started` are the same whatever
// the ages.
Json state_with_starts(std::vector<int64_t> ago, std::string_view stopped) {
  Json state = Json::object();
  Json starts = Json::array();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kNoon.time_since_epoch()).count();
  for (int64_t a : ago) starts.push_back(now - a);
  state["starts"] = starts;
  state["pid"] = 77;
  state["started"] = "2026-12-25T11:59:00Z";
  state["stopped"] = Json::parse(stopped);
  return state;
}

TEST(WatcherStatus, RunningOnlyWithTheLockHeldByTheRecordedPidAndNoStop) {
  // The state that counts as running; the checks that follow each break one condition or replace
  // the state with an unusable one.
  const Json running = state_with_starts({60}, "null");
  EXPECT_TRUE(watcher_status(running, true, 77, kNoon).running);
  EXPECT_FALSE(watcher_status(running, true, 78, kNoon).running);   // a batch run holds it
  EXPECT_FALSE(watcher_status(running, false, 77, kNoon).running);  // no live holder
  const Json stopped = state_with_starts({60}, R"({"at": "X", "exit_code": 0, "error": null})");
  EXPECT_FALSE(watcher_status(stopped, true, 77, kNoon).running);
  EXPECT_FALSE(watcher_status(std::nullopt, true, 77, kNoon).running);
  EXPECT_FALSE(watcher_status(Json::array(), true, 77, kNoon).running);
}

TEST(WatcherStatus, RecentStartsCountUpTo600SecondsAgoAndFutureOnes) {
  // 600, 0 and -30 count and 601 does not, which gives 3.
  EXPECT_EQ(watcher_status(state_with_starts({600, 601, 0, -30}, "null"), true, 77, kNoon)
                .starts_last_10_minutes,
            3u);
}

TEST(WatcherStatus, JsonAndLinesWhileRunning) {
  Json state = state_with_starts({10}, "null");
  state["last_failure"] = Json::parse(R"({"at": "2026-12-25T03:00:00Z", "exit_code": 2, "error": "TZ"})");
  WatcherStatus status = watcher_status(state, true, 77, kNoon);
  EXPECT_EQ(watcher_status_json(status).dump(),
            R"({"running":true,"pid":77,"since":"2026-12-25T11:59:00Z","starts_last_10_minutes":1,)"
            R"("restarting":false,"last_failure":"2026-12-25T03:00:00Z, exit code 2: TZ"})");
  // One line only: the failure is in the JSON above but is not printed for a watcher that runs
  // with a single recent start.
  EXPECT_EQ(watcher_status_lines(status),
            std::vector<std::string>{"the watcher is running (pid 77, since 2026-12-25 11:59:00 UTC)"});
}

TEST(WatcherStatus, LinesOfAServiceThatKeepsRestarting) {
  // Three is the smallest number of recent starts that counts as restarting, and that brings out
  // the failure line although the watcher is running.
  Json state = state_with_starts({10, 20, 30}, "null");
  state["last_failure"] = Json::parse(R"({"at": "2026-12-25T03:00:00Z", "exit_code": 2, "error": "TZ"})");
  WatcherStatus status = watcher_status(state, true, 77, kNoon);
  EXPECT_TRUE(watcher_status_json(status)["restarting"]);
  EXPECT_EQ(watcher_status_lines(status),
            (std::vector<std::string>{
                "the watcher is running (pid 77, since 2026-12-25 11:59:00 UTC)",
                "  it started 3 times in the last 10 minutes: the service keeps failing and restarting",
                "  last failure: 2026-12-25 03:00:00 UTC, exit code 2: TZ"}));
}

TEST(WatcherStatus, AStoppedWatcherShowsItsOwnFailedStop) {
  // There is no `last_failure` key here, so the text can only come from `stopped`.
  Json state = state_with_starts({10}, R"({"at": "2026-12-25T11:59:30Z", "exit_code": 1, "error": null})");
  // The lock is not held, so `pid` and `since` come out null although the state records both.
  WatcherStatus status = watcher_status(state, false, 0, kNoon);
  EXPECT_EQ(watcher_status_json(status).dump(),
            R"({"running":false,"pid":null,"since":null,"starts_last_10_minutes":1,)"
            R"("restarting":false,"last_failure":"2026-12-25T11:59:30Z, exit code 1"})");
  EXPECT_EQ(watcher_status_lines(status),
            (std::vector<std::string>{"the watcher is not running",
                                      "  last failure: 2026-12-25 11:59:30 UTC, exit code 1"}));
}

}  // namespace
}  // namespace tess
