/*
 * Checks the lock's path, its takeover and its refusal against real files in a temporary site. A
 * foreign holder is staged by writing its lock file by hand, so no second process is needed.
 */
#include "worker/site_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Site;
namespace fs = std::filesystem;

TEST(SiteLockPathTest, IsWorkerLockInTheStateDirectory) {
  Config config;
  config.state_dir = "/var/lib/tessaline/site/state";
  EXPECT_EQ(site_lock_path(config), fs::path("/var/lib/tessaline/site/state/worker.lock"));
}

TEST(SiteLockTest, TakesOverAStaleLockAndRefusesALiveOne) {
  Site site;
  const fs::path lock_path = site_lock_path(site.config);
  testing::write_text(lock_path, "pid=1\nhost=elsewhere\ntoken=old\n");
  // This is September 2001, old enough for the lock to count as stale without waiting.
  testing::set_mtime(lock_path, 1'000'000'000);
  {
    auto lock = acquire_site_lock(site.config, *site.logger);
    ASSERT_TRUE(lock) << fmt_core_error(lock.error());
    const auto stale = site.events("lock.stale");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0]["lock"], lock_path.string());
    EXPECT_EQ(stale[0]["holder"], "pid 1 on elsewhere");
    EXPECT_EQ(stale[0]["level"], "warn");

    // The first lock still lives in this block, so even the same process is refused, and the
    // message names this process's own pid.
    auto second = acquire_site_lock(site.config, *site.logger);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Locked);
    EXPECT_EQ(fmt_core_error(second.error()),
              "another tessaline-batch run or tessaline-watch is working on this site (pid " +
                  std::to_string(::getpid()) + " on " + lock->holder().host + "; " +
                  lock_path.string() + ")");
  }
  // Leaving the block destroyed the lock, and its file must go with it.
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(SiteLockTest, TheTakeOverMessageNamesTheLockAndTheReason) {
  Site site;
  const fs::path lock_path = site_lock_path(site.config);
  testing::write_text(lock_path, "pid=1\nhost=elsewhere\ntoken=old\n");
  testing::set_mtime(lock_path, 1'000'000'000);
  auto lines = std::make_shared<MemoryLines>();
  // The site's own logger writes JSON; this one writes text to a separate sink, so the takeover
  // must be its single line.
  Logger text_logger("watch", LogFormat::Text, LogLevel::Info, MemorySink{lines}, system_clock());
  auto lock = acquire_site_lock(site.config, text_logger);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->taken_over());
  ASSERT_EQ(lines->lines().size(), 1u);
  // Only the end of the line is compared, and the reason is read from the lock, so its wording is
  // not fixed here.
  EXPECT_TRUE(lines->lines()[0].ends_with(" WARN  lock.stale    took over " + lock_path.string() +
                                          " (" + lock->taken_over()->second + ")"))
      << lines->lines()[0];
}

}  // namespace
}  // namespace tess
