/*
 * Pins the user-visible side of each error kind: its text, its exit code, whether it stops the
 * watcher, and what goes to stdout and stderr. The first test runs one table through
 * describe_core_error and ends_watcher. The second captures both streams around
 * report_command_error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(CoreError, ExitCodesAndDisplayTexts) {
  struct Case {
    CoreError error;
    int exit_code;
    bool ends;
    std::string text;
  };
  // Holds a row for each ErrorKind, with a second one for Io because it has two factories. The
  // "knows 3" in the layout text comes from kCacheLayout and changes with it. The text for error 2
  // is the system's English message.
  const Case cases[] = {
      {CoreError::configuration("x"), 2, true, "configuration: x"},
      {CoreError::unsupported_file_system("nfs"), 2, true, "unsupported file system: nfs"},
      {CoreError::record_database("full"), 1, false, "record database: full"},
      {CoreError::io("/a/b", 2), 1, false, "/a/b: No such file or directory (os error 2)"},
      {CoreError::io_message("/a", "bad"), 1, false, "/a: bad"},
      {CoreError::cache_base("/c", "not used"), 1, false, "/c: not used"},
      {CoreError::state_mismatch("S", "A", "B"), 2, true,
       "the state directory S belongs to the cache directory A, not B: set cache_dir = \"A\", use "
       "the effective.toml of the package that made it, or choose another state_dir"},
      {CoreError::unknown_layout("S", "?"), 2, true,
       "the cache of S has layout ?, which this package does not know (it knows 3); originals are "
       "served and nothing is converted: upgrade this package, or run `tessaline-batch reset` "
       "with a package that knows it"},
      {CoreError::locked("/s/worker.lock", "pid 7 on h"), 3, false,
       "another tessaline-batch run or tessaline-watch is working on this site (pid 7 on h; "
       "/s/worker.lock)"},
  };
  for (const auto& c : cases) {
    CommandFailure failure = describe_core_error(c.error);
    EXPECT_EQ(failure.message, c.text);
    // The text is printed on failure to tell which row it was.
    EXPECT_EQ(failure.exit_code, c.exit_code) << c.text;
    EXPECT_EQ(ends_watcher(c.error.kind), c.ends) << c.text;
  }
}

TEST(CoreError, ReportWritesStderrAlwaysAndJsonOnlyWhenAsked) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(report_command_error(false, 2, "boom"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: boom\n");

  // Reading the captured output ended the first capture, so both streams are captured anew.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The quotes are escaped in the JSON object but reach stderr unchanged.
  EXPECT_EQ(report_command_error(true, 3, "say \"hi\""), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"error\":\"say \\\"hi\\\"\",\"exit_code\":3}\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: say \"hi\"\n");
}

}  // namespace
}  // namespace tess
