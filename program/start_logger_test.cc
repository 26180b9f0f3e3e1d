/*
 * Runs start_logger over the four combinations of quiet and log file at level Info, and checks
 * which levels the returned logger still enables.
 */
#include "program/start_logger.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

TEST(StartLogger, QuietLowersOnlyATerminalLog) {
  test::TempDir dir{"logger"};
  struct Case {
    bool quiet, file;
    bool info_enabled;
  };
  // Only quiet without a file, the second case, turns Info off.
  const Case cases[] = {{false, false, true}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    Config config;
    config.log.level = LogLevel::Info;
    if (c.file) config.log.file = dir / "watch.log";
    std::shared_ptr<Logger> logger = start_logger(config, c.quiet);
    EXPECT_EQ(logger->log_level_enabled(LogLevel::Info), c.info_enabled) << c.quiet << c.file;
    EXPECT_TRUE(logger->log_level_enabled(LogLevel::Error));
  }
}

}  // namespace
}  // namespace tess
