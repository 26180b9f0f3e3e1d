/*
 * Checks the watcher's items word for word against a fake host, a fixed time and a fixed time
 * zone. The WatcherItems fixture holds a configuration and a host that the tests alter between
 * calls to items(), which computes the list anew from their current state. Items are picked by
 * position: the notification item comes first, the watch limit second where it applies, and the
 * schedule last. watch_limit_item is also tested alone with a table of counts, and the real host
 * is asked for its limit where the system has one.
 */
#include "program/check_watch.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "watch/testing/time_zone.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The watcher's items use filesystem() and max_user_watches(), which return the public fields
// below; the remaining overrides give fixed answers to complete the interface.
class FakeWatchHost final : public WatchCheckHost {
 public:
  bool can_list(const fs::path&) const override { return true; }
  bool can_write(const fs::path&) const override { return true; }
  bool superuser() const override { return false; }
  std::optional<std::string> creation_refusal(const fs::path&) const override {
    return std::nullopt;
  }
  FileSystemKind filesystem(const fs::path&) const override { return kind; }
  std::optional<uint64_t> free_bytes(const fs::path&) const override { return std::nullopt; }
  std::expected<UserInfo, std::string> user(const std::string& name) const override {
    return std::unexpected("no user " + name);
  }
  std::optional<uint64_t> max_user_watches() const override { return watches; }

  FileSystemKind kind{FileSystemCategory::Local, "ext4"};
  std::optional<uint64_t> watches = 8192;
};

system_clock::time_point utc(int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }
constexpr int64_t kJune1Noon = 1780315200;  // 2026-06-01T12:00:00Z

class WatcherItems : public testing::Test {
 protected:
  // The cache directory lies inside root but is not created here. Root is, because the limit item
  // is left out when root is not a directory.
  WatcherItems() {
    config_.root = dir_ / "www";
    config_.cache_dir = dir_ / "www/tessaline";
    config_.state_dir = dir_ / "state";
    config_.watch = WatchSettings{};
    fs::create_directories(config_.root);
  }
  std::vector<CheckItem> items(Platform platform = Platform::Linux) {
    // The fixed time keeps the printed next run the same on whatever day the test is run.
    return watcher_check_items(config_, platform, host_, utc(kJune1Noon));
  }

  test::TempDir dir_{"check-watch"};
  Config config_;
  FakeWatchHost host_;
};

TEST_F(WatcherItems, NotificationsLimitAndSchedule) {
  // POSIX zone strings count westwards, so "-2" means two hours ahead of UTC. Noon UTC is then
  // 14:00 local time, past 03:00, and the next run falls on 2 June.
  test::ScopedTimeZone zone("XYZ-2");  // a fixed offset of +02:00
  std::vector<CheckItem> local = items();
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].text, "root is on ext4, which sends change notifications (inotify, one watch per directory)");
  EXPECT_EQ(local[0].level, CheckLevel::Ok);
  EXPECT_EQ(local[1].text, "root has 1 directory to watch, within fs.inotify.max_user_watches 8,192");
  EXPECT_EQ(local[2].text, "inventory \"0 3 * * *\": next at 2026-06-02 03:00 +02:00 (and right after start); settle 2s");
  EXPECT_EQ(local[2].level, CheckLevel::Ok);

  // Windows names its own backend and has no per-directory watch limit.
  std::vector<CheckItem> windows = items(Platform::Windows);
  // The two left are the notification item and the schedule.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].text, "root is on ext4, which sends change notifications (ReadDirectoryChangesW)");

  host_.kind = {FileSystemCategory::Network, "nfs4"};
  std::vector<CheckItem> network = items();
  // On a network file system the directories are not counted, so the limit item is missing on
  // Linux as well.
  ASSERT_EQ(network.size(), 2u);
  EXPECT_EQ(network[0].text, "root is on nfs4: it sends no change notifications for changes made on other machines "
                             "(watch.unsupported)");
  EXPECT_EQ(network[0].hint, "only the inventories convert; set inventory to a short interval such as \"1h\"");
  EXPECT_EQ(network[0].level, CheckLevel::Warn);

  // The description is put into the text as it is, so an error message from the host reaches the
  // user.
  host_.kind = {FileSystemCategory::Unknown, "statfs failed: x"};
  EXPECT_EQ(items()[0].text, "root is on statfs failed: x: notifications may not work; the inventories cover it");
  EXPECT_EQ(items()[0].level, CheckLevel::Warn);
}

TEST_F(WatcherItems, ScheduleForms) {
  test::ScopedTimeZone zone("XYZ+5");  // a fixed offset of -05:00
  // 14,400 seconds print as "4h". Noon UTC is 07:00 at -05:00, and four hours later is 11:00.
  config_.watch->inventory = IntervalSchedule{4 * 3600};
  config_.watch->settle = 90;
  EXPECT_EQ(items().back().text, "inventory \"4h\": next at 2026-06-01 11:00 -05:00 (and right after start); settle 1m30s");

  // The next local midnight counts, not the one in UTC.
  config_.watch->inventory = CronSchedule{"@daily"};
  EXPECT_EQ(items().back().text, "inventory \"@daily\": next at 2026-06-02 00:00 -05:00 (and right after start); settle 1m30s");

  // Minutes run from 0 to 59, so 61 makes the expression invalid and the item a failure.
  config_.watch->inventory = CronSchedule{"61 * * * *"};
  const CheckItem bad = items().back();
  EXPECT_EQ(bad.level, CheckLevel::Fail);
  EXPECT_TRUE(bad.text.starts_with("inventory \"61 * * * *\": ")) << bad.text;

  config_.watch.reset();
  // Notification and limit remain once the schedule has gone.
  EXPECT_EQ(items().size(), 2u);
}

TEST_F(WatcherItems, DirectoriesToWatch) {
  // The cache in tessaline and the hidden .git are left out with what lies below them, and so is
  // var once it becomes the state directory below.
  for (const char* dir : {"a/b", "tessaline/a", "var/records", "private/deep", ".git/objects", "c"}) {
    fs::create_directories(config_.root / dir);
  }
  // The link is not counted as a directory of its own; a and a/b are counted once, under their
  // real names.
  fs::create_directory_symlink(config_.root / "a", config_.root / "link");
  config_.state_dir = config_.root / "var";
  // The watcher watches excluded directories too; only the conversion
  // leaves their images alone.
  config_.exclude = {"private", "private/**"};
  EXPECT_EQ(count_watched_directories(config_), 6u);  // root, a, a/b, private, private/deep, c
  EXPECT_EQ(items()[1].text, "root has 6 directories to watch, within fs.inotify.max_user_watches 8,192");

  config_.root = dir_ / "gone";
  // The fake host answers for a path that does not exist, so the notification item stays beside
  // the schedule and just the limit item drops out.
  EXPECT_EQ(items().size(), 2u);  // the root item fails already
}

// The rows sit on both sides of the threshold: 80 % and 89.9 % pass, exactly 90 % warns, and an
// unknown limit warns whatever the count.
TEST(WatchLimitItem, WarnsFromNinetyPercent) {
  const struct {
    uint64_t directories;
    std::optional<uint64_t> limit;
    std::string text;
    CheckLevel level;
  } cases[] = {
      {8, 10, "root has 8 directories to watch, within fs.inotify.max_user_watches 10", CheckLevel::Ok},
      {899, 1000, "root has 899 directories to watch, within fs.inotify.max_user_watches 1,000", CheckLevel::Ok},
      {900, 1000, "root has 900 directories to watch, 90 % of fs.inotify.max_user_watches 1,000", CheckLevel::Warn},
      {12345, 8192, "root has 12,345 directories to watch, 150 % of fs.inotify.max_user_watches 8,192",
       CheckLevel::Warn},
      {3, std::nullopt,
       "the watch limit cannot be read from /proc/sys/fs/inotify/max_user_watches; root has 3 directories to watch",
       CheckLevel::Warn},
  };
  for (const auto& c : cases) {
    const CheckItem item = watch_limit_item(c.directories, c.limit);
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.level, c.level) << c.text;
    // Raising the limit is advised when a known limit is nearly used up; a limit that could not be
    // read gives a warning without a hint.
    EXPECT_EQ(item.hint.has_value(), c.level == CheckLevel::Warn && c.limit.has_value()) << c.text;
  }
  EXPECT_EQ(watch_limit_item(900, 1000).hint, "(raise fs.inotify.max_user_watches)");
}

TEST(SystemWatchCheckHost, ReadsTheWatchLimit) {
  std::optional<uint64_t> limit = system_watch_check_host().max_user_watches();
  // Has to come before the assertion, as a system without this file rightly reports no limit.
  if (!fs::exists("/proc/sys/fs/inotify/max_user_watches")) GTEST_SKIP() << "no inotify sysctl here";
  ASSERT_TRUE(limit);
  EXPECT_GT(*limit, 0u);
}

}  // namespace
}  // namespace tess
