// The watcher end to end: the real binary on a temporary site.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/config/load.h"
#include "core/error.h"
#include "core/lock.h"
#include "core/log/logger.h"
#include "core/testing/shell.h"
#include "watch/serve.h"
#include "watch/testing/inotify_watches.h"
#include "watch/testing/watcher_process.h"

namespace tess::test {
namespace {

std::optional<Json> watch_json(const WatchSite& site) {
  Json value = Json::parse(read_file(site.state / "watch.json"), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Creates `n` empty files f0.jpg..f{n-1}.jpg in the directory, as fast as it
// can (named as images, whose changes reach the loop).
void create_files(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) {
    const int fd = ::open((dir / ("f" + std::to_string(i) + ".jpg")).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Copies the small test JPEG to `n` originals d{i/100}/i{i}.jpg under `dir`:
// thousands in a second.
void put_images(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = "d" + std::to_string(i / 100) + "/i" + std::to_string(i) + ".jpg";
    put_image("small.jpg", dir / name);
  }
}

// Whether each of the `n` originals of put_images has its variant.
bool all_converted(const WatchSite& site, int n) {
  for (int i = 0; i < n; ++i) {
    if (!site.converted("d" + std::to_string(i / 100) + "/i" + std::to_string(i) + ".jpg")) {
      return false;
    }
  }
  return true;
}

TEST(CollectSettled, TakesTheQuietPathsSortedByComponent) {
  WatchLoop loop;
  const Instant now = Clock::now();
  loop.pending = {{"/r/b", now - 2s}, {"/r/a-b", now - 3s}, {"/r/a/c", now - 2s}, {"/r/young", now - 1999ms}};
  EXPECT_EQ(collect_settled(loop, now, 2s), (std::vector<fs::path>{"/r/a/c", "/r/a-b", "/r/b"}));
  ASSERT_EQ(loop.pending.size(), 1u);
  EXPECT_EQ(loop.pending.begin()->first, "/r/young");
}

TEST(ReportInventoryError, TheHintOfAnAccessRefusalIsKeptForTheStateFileOnly) {
  const std::string hint =
      "the service creates the state directory and cache_dir as root before it starts "
      "(tessaline-watch prepare): run that once (as root) to run the watcher by hand";
  const struct {
    CoreError error;
    bool hinted;
  } cases[] = {
      {CoreError::io("/srv/www/tessaline", EACCES), true},
      {CoreError::io("/srv/www/tessaline/a.jpg.webp", EPERM), false},
      {CoreError::io("/srv/www/tessaline", EROFS), false},
      {CoreError::record_database("the map is full"), false},
  };
  for (const auto& c : cases) {
    const std::string own = fmt_core_error(c.error);
    auto lines = std::make_shared<MemoryLines>();
    Logger logger("watch", LogFormat::Text, LogLevel::Info, MemorySink{lines}, system_clock());
    report_inventory_error(logger, c.error);
    const std::vector<std::string> written = lines->lines();
    ASSERT_EQ(written.size(), 1u) << own;
    EXPECT_NE(written[0].find(" fs.error "), std::string::npos) << written[0];
    EXPECT_NE(written[0].find(own), std::string::npos) << written[0];
    EXPECT_EQ(written[0].find("prepare"), std::string::npos) << written[0];
    EXPECT_EQ(take_last_error(), c.hinted ? own + "; " + hint : own);
  }
}

// A state file the watcher's user may not read ends the start with its error
// and, once, the hint that prepare cures it.
TEST(Watcher, AStateFileItMayNotReadEndsTheStartWithThePermissionHint) {
  const passwd* user = ::getpwnam("www-data");
  if (::geteuid() != 0 || user == nullptr || !have_program("setpriv")) {
    GTEST_SKIP() << "needs root, the user www-data and setpriv";
  }
  WatchSite site;
  fs::create_directories(site.state);
  write_file(site.state / "settings", "");
  const std::string owner = std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
  ASSERT_EQ(run_shell("chown -R " + owner + " " + sh_quote(site.dir.path().string())).status, 0);
  ASSERT_EQ(::chown((site.state / "settings").c_str(), 0, 0), 0);
  fs::permissions(site.state / "settings", fs::perms::owner_read | fs::perms::owner_write);

  WatcherProcess watcher(site, "log.jsonl", WatcherProcess::Stderr::LogFile,
                         WatcherProcess::RunAs{user->pw_uid, user->pw_gid});
  ASSERT_EQ(watcher.wait_exit(10s), 1) << watcher.log_text();
  EXPECT_EQ(watcher.count("watch.hint"), 1u) << watcher.log_text();
  const std::vector<Json> errors = watcher.events("fs.error");
  ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
  EXPECT_EQ(errors[0]["error"], (site.state / "settings").string() +
                                    ": Permission denied (os error 13)");
}

TEST(Watcher, AJpegWrittenInChunksIsConvertedOnceSettleAfterItsLastWrite) {
  WatchSite site("", "2s");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const std::string bytes = read_file(testdata("small.jpg"));
  const fs::path image = site.root / "chunked.jpg";
  const size_t chunk = bytes.size() / 5 + 1;
  Clock::time_point last_write;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string_view part = std::string_view(bytes).substr(at, chunk);
    ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
    ::close(fd);
    last_write = Clock::now();
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(wait_until([&] { return site.converted("chunked.jpg"); }, 20s));
  const auto after = Clock::now() - last_write;
  EXPECT_GE(after, 2s);
  EXPECT_LE(after, 3s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watcher.count("convert.done", "path", "chunked.jpg"), 1u) << watcher.log_text();
  EXPECT_TRUE(fs::exists(site.variant("chunked.jpg")));
}

TEST(Watcher, ADeletedImageLosesItsVariantsAndMarkers) {
  WatchSite site("policy = \"smallest\"\n[avif]\npreset = \"fast\"");
  put_image("small.jpg", site.root / "a" / "gone.jpg");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_TRUE(site.converted("a/gone.jpg", "webp"));
  ASSERT_TRUE(site.converted("a/gone.jpg", "avif"));
  fs::remove(site.root / "a" / "gone.jpg");
  EXPECT_TRUE(wait_until(
      [&] { return !site.converted("a/gone.jpg", "webp") && !site.converted("a/gone.jpg", "avif"); }, 20s))
      << watcher.log_text();
}

TEST(Watcher, ADeletedDirectoryLosesItsCacheSubtreeAndNothingBehindALink) {
  WatchSite site;
  put_image("small.jpg", site.root / "album" / "x.jpg");
  put_image("small.png", site.root / "album" / "deep" / "y.png");
  put_image("small.jpg", site.root / "kept.jpg");
  // A link planted in the cache where a directory of the site will vanish.
  const fs::path outside = site.dir / "outside";
  write_file(outside / "z.jpg.webp", "not ours");
  fs::create_directories(outside / "empty");
  fs::create_directories(site.root / "planted");
  fs::create_directories(site.cache);
  fs::create_directory_symlink(outside, site.cache / "planted");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_TRUE(site.converted("album/x.jpg"));
  ASSERT_TRUE(site.converted("album/deep/y.png"));
  fs::remove_all(site.root / "album");
  fs::remove(site.root / "planted");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(site.cache / "album"); }, 20s)) << watcher.log_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(site.converted("kept.jpg"));
  EXPECT_EQ(read_file(outside / "z.jpg.webp"), "not ours");
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
}

TEST(Watcher, APathThatCannotBeReadIsAnErrorAndPrunesNothing) {
  WatchSite site;
  put_image("small.jpg", site.root / "a" / "x.jpg");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_TRUE(fs::exists(site.variant("a/x.jpg")));
  // x.jpg changes, then its directory becomes a link to itself: looking the
  // path up fails with a loop, which does not say that x.jpg is gone.
  write_file(site.root / "a" / "x.jpg", read_file(testdata("small.jpg")));
  fs::remove_all(site.root / "a");
  fs::create_directory_symlink("a", site.root / "a");
  ASSERT_TRUE(watcher.wait_event("fs.error", 4s, "path", "a/x.jpg")) << watcher.log_text();
  EXPECT_TRUE(fs::exists(site.variant("a/x.jpg")));
}

TEST(Watcher, ALastRunFileThatCannotBeWrittenIsLogged) {
  WatchSite site;
  fs::create_directories(site.state / "last-run.json");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const std::vector<Json> errors = watcher.events("fs.error");
  ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
  EXPECT_EQ(errors[0]["path"], (site.state / "last-run.json").string());
  EXPECT_FALSE(errors[0]["error"].get<std::string>().empty());
}

TEST(Watcher, TheStopLineComesAfterTheRepeatsHeldBack) {
  WatchSite site("", "1s", "1s");
  fs::create_directories(site.state / "last-run.json");
  WatcherProcess watcher(site);
  // From the second inventory on, the same failure is counted, not written.
  ASSERT_TRUE(watcher.wait_event("run.summary", 20s, nullptr, nullptr, 3)) << watcher.log_text();
  watcher.signal(SIGTERM);
  ASSERT_EQ(watcher.wait_exit(10s), 0);
  const std::vector<Json> lines = watcher.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "stop") << watcher.log_text();
  const std::vector<Json> errors = watcher.events("fs.error");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const Json& line) { return line.contains("repeated"); }))
      << watcher.log_text();
}

// Something in the cache where one original's files belong fails that
// original alone: the inventory converts and prunes the others, counts the
// error in its summary and writes last-run.json, at this start and the next.
TEST(Watcher, AnEntryInTheWayOfOneOriginalsFilesFailsThatOriginalOnly) {
  // A directory where a variant belongs, with a file of someone else in it.
  const auto directory_at = [](const fs::path& path) {
    fs::remove_all(path);
    write_file(path / "notes.txt", "not ours");
  };
  struct Case {
    const char* name;
    std::string settings;
    const char* first;  // the original converted beside b/z.jpg by the first start
    std::function<void(const WatchSite&)> between;  // while no watcher runs
    const char* key;  // the original that fails
    int error;
  };
  const std::vector<Case> cases = {
      {"a directory where a gone original's variant is", "", "a/x.jpg",
       [&](const WatchSite& site) {
         directory_at(site.variant("a/x.jpg"));
         fs::remove(site.root / "a" / "x.jpg");
       },
       "a/x.jpg", EISDIR},
      {"a file where a gone original's cache directory is", "", "a/x.jpg.webp/y.jpg",
       [](const WatchSite& site) {
         fs::remove_all(site.root / "a" / "x.jpg.webp");
         fs::remove_all(site.cache / "a" / "x.jpg.webp");
         put_image("small.jpg", site.root / "a" / "x.jpg");  // its variant takes the name
       },
       "a/x.jpg.webp/y.jpg", ENOTDIR},
      {"without records, found by its other format",
       "records = \"off\"\npolicy = \"smallest\"\n[avif]\npreset = \"fast\"", "a/x.jpg",
       [&](const WatchSite& site) {
         directory_at(site.variant("a/x.jpg"));
         fs::remove(site.root / "a" / "x.jpg");
       },
       "a/x.jpg", EISDIR},
      {"a directory where a present original's variant goes", "", "a/x.jpg",
       [&](const WatchSite& site) { directory_at(site.variant("a/x.jpg")); }, "a/x.jpg",
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSite site(c.settings);
    put_image("small.jpg", site.root / c.first);
    put_image("small.png", site.root / "b" / "z.jpg");
    {
      WatcherProcess first(site, "first.jsonl");
      ASSERT_TRUE(first.wait_idle());
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait_exit(10s), 0);
    }
    ASSERT_TRUE(fs::exists(site.variant("b/z.jpg")));
    c.between(site);
    fs::remove(site.root / "b" / "z.jpg");
    put_image("small.jpg", site.root / "c.jpg");
    fs::remove(site.state / "last-run.json");
    for (const char* log : {"second.jsonl", "third.jsonl"}) {
      WatcherProcess watcher(site, log);
      ASSERT_TRUE(watcher.wait_idle()) << watcher.log_text();
      EXPECT_FALSE(fs::exists(site.variant("b/z.jpg"))) << log;
      EXPECT_TRUE(site.converted("c.jpg")) << log;
      const std::vector<Json> failed = watcher.events("fs.error", "path", c.key);
      ASSERT_EQ(failed.size(), 1u) << watcher.log_text();
      EXPECT_EQ(watcher.count("fs.error"), 1u) << watcher.log_text();
      EXPECT_NE(failed[0]["error"].get<std::string>().find(os_error_text(c.error)),
                std::string::npos)
          << failed[0];
      const std::vector<Json> summaries = watcher.events("run.summary");
      ASSERT_EQ(summaries.size(), 1u) << watcher.log_text();
      EXPECT_EQ(summaries[0]["errors"], 1);
      const Json last_run = Json::parse(read_file(site.state / "last-run.json"), nullptr, false);
      ASSERT_TRUE(last_run.is_object()) << log;
      EXPECT_EQ(last_run["errors"], 1) << log;
      watcher.signal(SIGTERM);
      ASSERT_EQ(watcher.wait_exit(10s), 0);
      fs::remove(site.state / "last-run.json");
    }
  }
}

TEST(Watcher, ADirectoryMovedInIsWalkedAndLaterWritesInsideAreSeen) {
  WatchSite site;
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const fs::path staging = site.dir / "staging";
  put_image("small.jpg", staging / "one.jpg");
  put_image("small.png", staging / "sub" / "two.png");
  fs::create_directories(staging / "sub" / "deeper");
  fs::rename(staging, site.root / "moved");
  EXPECT_TRUE(wait_until([&] { return site.converted("moved/one.jpg") && site.converted("moved/sub/two.png"); },
                         20s))
      << watcher.log_text();
  put_image("small.jpg", site.root / "moved" / "sub" / "deeper" / "three.jpg");
  EXPECT_TRUE(wait_until([&] { return site.converted("moved/sub/deeper/three.jpg"); }, 20s))
      << watcher.log_text();
}

// The threads of a process now.
size_t thread_count(pid_t pid) {
  std::error_code error;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : size_t(std::distance(tasks, fs::directory_iterator()));
}

TEST(Watcher, ATreeOfImagesMovedInIsConvertedByTheWorkersAndAStopEndsItAfterTheImagesInHand) {
  WatchSite site("jobs = 4");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const size_t idle_threads = thread_count(watcher.pid());
  const fs::path staging = site.dir / "staging";
  constexpr int kImages = 400;
  for (int i = 0; i < kImages; ++i) {
    put_image("photo.jpg", staging / std::to_string(i % 10) / ("p" + std::to_string(i) + ".jpg"));
  }
  fs::rename(staging, site.root / "album");
  size_t most_threads = 0;
  const auto all_converted = [&] {
    most_threads = std::max(most_threads, thread_count(watcher.pid()));
    return watcher.count("convert.done") >= kImages;
  };
  EXPECT_TRUE(wait_until(all_converted, 60s)) << watcher.log_text();
  EXPECT_GE(most_threads, idle_threads + 3) << idle_threads;
  EXPECT_TRUE(site.converted("album/9/p399.jpg"));
  EXPECT_EQ(watcher.count("run.start"), 1u);

  // A stop while the workers convert another tree ends the run in order.
  for (int i = 0; i < kImages; ++i) {
    put_image("photo.jpg", staging / ("q" + std::to_string(i) + ".jpg"));
  }
  fs::rename(staging, site.root / "more");
  ASSERT_TRUE(watcher.wait_event("convert.done", 20s, nullptr, nullptr, kImages + 1))
      << watcher.log_text();
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(10s), 0);
  EXPECT_LT(watcher.count("convert.done"), 2u * kImages);
  const std::vector<Json> lines = watcher.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "stop") << watcher.log_text();
  EXPECT_EQ(lines.back()["exit_code"], 0) << watcher.log_text();
  EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
}

TEST(Watcher, TreesMovedOutOfTheSiteLoseTheirWatchesAtTheNextInventory) {
  WatchSite site("", "1s", "2s");
  for (int i = 0; i < 10; ++i) fs::create_directories(site.root / ("t" + std::to_string(i)) / "a/b");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const std::string pid = std::to_string(watcher.pid());
  EXPECT_EQ(inotify_watches(pid), 31u);
  fs::create_directory(site.dir / "outside");
  for (int i = 0; i < 10; ++i) {
    const std::string name = "t" + std::to_string(i);
    fs::rename(site.root / name, site.dir / "outside" / name);
  }
  EXPECT_TRUE(wait_until([&] { return inotify_watches(pid) == 1; }, 10s)) << inotify_watches(pid);
}

TEST(Watcher, AThousandAndOneNewPathsRunOneBurstInventoryAndNewDirectoriesKeepTheirWatches) {
  // A quiet time long enough that none of the paths settles while a loaded
  // machine is still creating the others (the burst itself does not wait
  // for it).
  WatchSite site("", "8s");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  // The directory's own notification is dropped with the burst's; the
  // inventory still gives it a watch.
  fs::create_directories(site.root / "fresh");
  create_files(site.root, 1001);
  ASSERT_TRUE(watcher.wait_event("run.summary", 20s, "trigger", "burst")) << watcher.log_text();
  put_image("small.jpg", site.root / "fresh" / "late.jpg");
  EXPECT_TRUE(wait_until([&] { return site.converted("fresh/late.jpg"); }, 30s)) << watcher.log_text();
  EXPECT_EQ(watcher.count("run.start", "trigger", "burst"), 1u);
}

TEST(Watcher, AThousandNewPathsRunNoInventory) {
  WatchSite site;
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  create_files(site.root, 999);
  put_image("small.jpg", site.root / "last.jpg");  // the thousandth path
  ASSERT_TRUE(wait_until([&] { return site.converted("last.jpg"); }, 20s)) << watcher.log_text();
  EXPECT_EQ(watcher.count("run.start"), 1u) << watcher.log_text();
}

// A site past the watch limit: thousands of directories that the watcher's
// user cannot watch (mode 000, the watcher run as www-data) are logged ten
// times and once in sum, the inventories cover them, and they ask for no
// inventory of their own however many there are.
TEST(Watcher, FiveThousandUnwatchableDirectoriesRunOnlyTheStartInventory) {
  const passwd* user = ::getpwnam("www-data");
  if (::geteuid() != 0 || user == nullptr || !have_program("setpriv")) {
    GTEST_SKIP() << "needs root, the user www-data and setpriv";
  }
  WatchSite site;
  std::vector<fs::path> locked;
  for (int i = 0; i < 5000; ++i) locked.push_back(site.root / ("locked" + std::to_string(i)));
  for (const fs::path& dir : locked) fs::create_directory(dir);
  const std::string owner = std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
  ASSERT_EQ(run_shell("chown -R " + owner + " " + sh_quote(site.dir.path().string())).status, 0);
  for (const fs::path& dir : locked) fs::permissions(dir, fs::perms::none);

  WatcherProcess watcher(site, "log.jsonl", WatcherProcess::Stderr::LogFile,
                         WatcherProcess::RunAs{user->pw_uid, user->pw_gid});
  ASSERT_TRUE(watcher.wait_idle()) << watcher.log_text();
  put_image("small.jpg", site.root / "new.jpg");
  EXPECT_TRUE(wait_until([&] { return site.converted("new.jpg"); }, 10s)) << watcher.log_text();
  EXPECT_FALSE(watcher.wait_event("run.start", 1s, nullptr, nullptr, 2));
  EXPECT_EQ(watcher.count("run.start"), 1u);
  EXPECT_EQ(watcher.count("run.start", "trigger", "start"), 1u);
  EXPECT_EQ(watcher.count("watch.overflow"), 0u) << watcher.events("watch.overflow").front();
  const std::vector<Json> limits = watcher.events("watch.limit");
  ASSERT_EQ(limits.size(), 11u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(limits[i]["error"], "Permission denied");
    EXPECT_TRUE(limits[i].contains("dir"));
  }
  EXPECT_FALSE(limits[10].contains("dir"));
}

TEST(Watcher, ARemovedCacheDirectoryIsReportedAndRebuilt) {
  WatchSite site;
  put_image("small.jpg", site.root / "a.jpg");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_TRUE(site.converted("a.jpg"));
  fs::remove_all(site.cache);
  ASSERT_TRUE(watcher.wait_event("watch.cache_gone", 20s)) << watcher.log_text();
  EXPECT_TRUE(watcher.wait_event("run.summary", 20s, "trigger", "burst"));
  EXPECT_TRUE(site.converted("a.jpg"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(watcher.count("watch.cache_gone"), 1u);
  // The cache made again is the watcher's own: later changes go there.
  put_image("small.png", site.root / "b.png");
  EXPECT_TRUE(wait_until([&] { return site.converted("b.png"); }, 5s)) << watcher.log_text();
  EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
}

// The file names under a directory, recursively, sorted.
std::vector<std::string> names_under(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(Watcher, ALinkPutInPlaceOfTheCacheIsRefusedUntilItIsRemoved) {
  WatchSite site;
  put_image("small.jpg", site.root / "a.jpg");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_TRUE(site.converted("a.jpg"));
  const fs::path outside = site.dir / "elsewhere";
  write_file(outside / "old.jpg.webp", "not ours");
  // The cache and a link to the outside directory change places at once.
  fs::create_directory_symlink(outside, site.root / "old");
  ASSERT_EQ(::renameat2(AT_FDCWD, site.cache.c_str(), AT_FDCWD, (site.root / "old").c_str(),
                        RENAME_EXCHANGE),
            0);
  put_image("small.png", site.root / "new.png");
  fs::remove(site.root / "a.jpg");
  std::this_thread::sleep_for(2500ms);  // more than the quiet time
  EXPECT_EQ(names_under(outside), std::vector<std::string>{"old.jpg.webp"});
  EXPECT_EQ(read_file(outside / "old.jpg.webp"), "not ours");
  const std::vector<Json> errors = watcher.events("fs.error");
  ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
  EXPECT_EQ(errors[0]["error"],
            site.cache.string() + " is now a link to " + outside.string() +
                "; nothing is converted or pruned through it until it is removed, and the watcher "
                "then makes the cache again");

  // Once the link is gone, the cache is made again as a real directory.
  fs::remove(site.cache);
  ASSERT_TRUE(wait_until([&] { return site.converted("new.png"); }, 20s)) << watcher.log_text();
  EXPECT_EQ(fs::symlink_status(site.cache).type(), fs::file_type::directory);
  EXPECT_FALSE(site.converted("a.jpg"));
  EXPECT_EQ(names_under(outside), std::vector<std::string>{"old.jpg.webp"});
}

// Puts `entry` in the cache's place in one step, the cache going to its name.
void swap_into_cache(const WatchSite& site, const fs::path& entry) {
  ASSERT_EQ(::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, site.cache.c_str(), RENAME_EXCHANGE),
            0);
}

// Puts an empty directory of the user in the cache's place in one step.
void swap_in_directory(const WatchSite& site, uid_t owner) {
  const fs::path made = site.dir / "new-cache";
  fs::create_directory(made);
  ASSERT_EQ(::chown(made.c_str(), owner, owner), 0);
  swap_into_cache(site, made);
}

// Something put in the cache's place is said once, not once per original: a
// link swapped in while the start inventory converts thousands of images
// ends that inventory, and a file put there while idle runs no inventory.
// Once it is removed, the cache is made again and everything converted.
TEST(Watcher, ALinkOrAFileInPlaceOfTheCacheIsSaidOnceAndConvertsNothingUntilRemoved) {
  constexpr int kImages = 3000;
  const std::string tail =
      "; nothing is converted or pruned through it until it is removed, and the watcher then "
      "makes the cache again";
  const struct {
    const char* name;
    bool during_inventory;
    std::function<void(const WatchSite&, const fs::path&)> replace;
    std::function<std::string(const WatchSite&)> error;
  } cases[] = {
      {"a link swapped in during the inventory", true,
       [](const WatchSite& site, const fs::path& outside) {
         fs::create_directory_symlink(outside, site.dir / "link");
         swap_into_cache(site, site.dir / "link");
       },
       [](const WatchSite& site) {
         return site.cache.string() + ": a link in place of the cache directory, not followed; "
                                      "this inventory converts and prunes nothing more";
       }},
      {"a file put in its place while idle", false,
       [](const WatchSite& site, const fs::path&) {
         write_file(site.dir / "file", "not a directory");
         swap_into_cache(site, site.dir / "file");
       },
       [&](const WatchSite& site) { return site.cache.string() + " is not a directory" + tail; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSite site("jobs = 2");
    put_images(site.root, kImages);
    const fs::path outside = site.dir / "elsewhere";
    fs::create_directories(outside);
    WatcherProcess watcher(site);
    ASSERT_TRUE(c.during_inventory ? watcher.wait_event("convert.done", 20s)
                                   : watcher.wait_idle(120s));
    c.replace(site, outside);
    ASSERT_TRUE(watcher.wait_idle(120s));
    std::this_thread::sleep_for(2500ms);  // turns of the loop, and more than the quiet time
    const std::vector<Json> errors = watcher.events("fs.error");
    ASSERT_EQ(errors.size(), 1u) << errors.size() << " errors, the first " << errors.at(0);
    EXPECT_EQ(errors[0]["error"], c.error(site));
    EXPECT_EQ(watcher.count("run.start"), 1u);
    EXPECT_EQ(watcher.count("run.summary", "incomplete", true), c.during_inventory ? 1u : 0u);
    EXPECT_TRUE(fs::is_empty(outside));

    fs::remove(site.cache);
    ASSERT_TRUE(watcher.wait_event("run.summary", 120s, "trigger", "burst"))
        << watcher.count("run.start");
    EXPECT_EQ(fs::symlink_status(site.cache).type(), fs::file_type::directory);
    EXPECT_TRUE(all_converted(site, kImages));
    EXPECT_EQ(watcher.count("fs.error"), 1u);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A cache removed and made again by hand, or replaced by a directory swapped
// into its place, is taken whatever its inode, and everything is converted
// into it again; another user's directory is refused, said once.
TEST(Watcher, ACacheMadeAgainByHandIsTakenAndFilledAgain) {
  constexpr int kImages = 1000;
  const struct {
    const char* name;
    std::function<void(const WatchSite&)> make_again;
    bool taken;
  } cases[] = {
      {"removed and made again",
       [](const WatchSite& site) {
         fs::remove_all(site.cache);
         fs::create_directory(site.cache);
       },
       true},
      {"a directory swapped into its place",
       [](const WatchSite& site) { swap_in_directory(site, ::geteuid()); }, true},
      {"another user's directory swapped into its place",
       [](const WatchSite& site) { swap_in_directory(site, 65534); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSite site;
    put_images(site.root, kImages);
    WatcherProcess watcher(site);
    ASSERT_TRUE(watcher.wait_idle(120s));
    ASSERT_TRUE(all_converted(site, kImages));
    c.make_again(site);
    if (c.taken) {
      ASSERT_TRUE(watcher.wait_event("run.summary", 120s, "trigger", "burst"))
          << watcher.log_text();
      EXPECT_TRUE(all_converted(site, kImages));
      EXPECT_EQ(watcher.count("watch.cache_gone"), 1u);
      EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
      put_image("small.png", site.root / "later.png");
      EXPECT_TRUE(wait_until([&] { return site.converted("later.png"); }, 5s));
    } else {
      put_image("small.png", site.root / "later.png");
      std::this_thread::sleep_for(2500ms);  // more than the quiet time
      EXPECT_TRUE(fs::is_empty(site.cache));
      EXPECT_EQ(watcher.count("run.start"), 1u);
      const std::vector<Json> errors = watcher.events("fs.error");
      ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
      EXPECT_EQ(errors[0]["error"],
                site.cache.string() +
                    " is now a directory of another user; nothing is converted or pruned through "
                    "it until it is removed, and the watcher then makes the cache again");
    }
  }
}

// While the cache is refused only conversion and pruning stop: a directory
// made meanwhile gets its watch, and once the cache is back an image put in
// it later is converted.
TEST(Watcher, WhileTheCacheIsRefusedNewDirectoriesAreWatched) {
  WatchSite site;
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const std::string pid = std::to_string(watcher.pid());
  const size_t watches = inotify_watches(pid);
  fs::rename(site.cache, site.dir / "cache.old");
  fs::create_directory_symlink(site.dir / "cache.old", site.cache);
  ASSERT_TRUE(watcher.wait_event("fs.error", 5s)) << watcher.log_text();
  fs::create_directories(site.root / "made-meanwhile");
  EXPECT_TRUE(wait_until([&] { return inotify_watches(pid) == watches + 1; }, 5s))
      << inotify_watches(pid) << " watches, " << watches << " before";
  fs::remove(site.cache);
  ASSERT_TRUE(watcher.wait_event("run.summary", 20s, "trigger", "burst")) << watcher.log_text();
  put_image("small.jpg", site.root / "made-meanwhile" / "later.jpg");
  EXPECT_TRUE(wait_until([&] { return site.converted("made-meanwhile/later.jpg"); }, 5s))
      << watcher.log_text();
}

TEST(Watcher, ACacheDirectoryThatIsALinkAtTheStartIsUsedThroughIt) {
  WatchSite site;
  put_image("small.jpg", site.root / "a.jpg");
  const fs::path disk = site.dir / "bigger-disk";
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, site.cache);
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  EXPECT_TRUE(fs::exists(disk / "a.jpg.webp"));
  put_image("small.png", site.root / "b.png");
  EXPECT_TRUE(wait_until([&] { return fs::exists(disk / "b.png.webp"); }, 5s))
      << watcher.log_text();
  EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
  EXPECT_TRUE(fs::is_symlink(site.cache));
}

// The directory that the cache's own link names is removed: the link leads
// nowhere, which is said once, and nothing is made through it; once the
// directory is there again everything is converted into it. Another link
// put in the place of the cache's own stays refused.
TEST(Watcher, ACacheLinkWhoseDirectoryIsRemovedWaitsUntilItIsMadeAgain) {
  constexpr int kImages = 300;
  WatchSite site;
  put_images(site.root, kImages);
  const fs::path disk = site.dir / "bigger-disk";
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, site.cache);
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle(60s));
  ASSERT_TRUE(all_converted(site, kImages));

  fs::remove_all(disk);
  ASSERT_TRUE(watcher.wait_event("fs.error", 5s)) << watcher.log_text();
  put_image("small.png", site.root / "later.png");
  std::this_thread::sleep_for(2500ms);  // more than the quiet time
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_EQ(watcher.count("run.start"), 1u) << watcher.log_text();
  const std::vector<Json> errors = watcher.events("fs.error");
  ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
  EXPECT_EQ(errors[0]["error"], site.cache.string() + ": a link to " + disk.string() +
                                    ", which does not exist; nothing is converted or pruned "
                                    "until the directory it names is there again");

  fs::create_directory(disk);
  ASSERT_TRUE(watcher.wait_event("run.summary", 60s, "trigger", "burst")) << watcher.log_text();
  EXPECT_TRUE(all_converted(site, kImages));
  EXPECT_TRUE(site.converted("later.png"));
  EXPECT_EQ(watcher.count("fs.error"), 1u) << watcher.log_text();

  const fs::path elsewhere = site.dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove(site.cache);
  fs::create_directory_symlink(elsewhere, site.cache);
  ASSERT_TRUE(watcher.wait_event("fs.error", 5s, nullptr, nullptr, 2)) << watcher.log_text();
  put_image("small.png", site.root / "last.png");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The cache moved away or cleared while the start inventory converts: the
// workers take the directory in its place or make it again, the loop says so
// once and a burst inventory converts again what went with the old one.
TEST(Watcher, ACacheMovedAwayOrClearedDuringTheInventoryIsFilledAgainAfterIt) {
  constexpr int kImages = 2000;
  const struct {
    const char* name;
    std::function<void(const WatchSite&, int)> clear;
    bool in_hand_fail;  // the writes in hand fail where the directory is removed under them
  } cases[] = {
      {"moved away and made again",
       [](const WatchSite& site, int move) {
         fs::rename(site.cache, site.dir / ("cache.old" + std::to_string(move)));
         fs::create_directories(site.cache);
       },
       false},
      {"an empty directory swapped in",
       [](const WatchSite& site, int move) {
         const fs::path made = site.dir / ("cache.new" + std::to_string(move));
         fs::create_directory(made);
         swap_into_cache(site, made);
       },
       false},
      {"removed and made again",
       [](const WatchSite& site, int) {
         // Files written meanwhile can make a removal fail: it is repeated.
         std::error_code error;
         while (fs::remove_all(site.cache, error) == static_cast<std::uintmax_t>(-1)) {
         }
         fs::create_directories(site.cache);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSite site("jobs = 4");
    put_images(site.root, kImages);
    WatcherProcess watcher(site);
    for (int move = 1; move <= 4; ++move) {
      ASSERT_TRUE(watcher.wait_event("convert.done", 60s, nullptr, nullptr, size_t(move) * 300))
          << watcher.log_text();
      c.clear(site, move);
    }
    ASSERT_TRUE(watcher.wait_event("run.summary", 120s, "trigger", "start"));
    EXPECT_TRUE(wait_until([&] { return all_converted(site, kImages); }, 60s))
        << watcher.log_text();
    EXPECT_TRUE(watcher.wait_event("run.summary", 60s, "trigger", "burst"));
    EXPECT_EQ(watcher.count("watch.cache_gone"), 1u) << watcher.log_text();
    if (!c.in_hand_fail) {
      EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
    }
  }
}

// A site on a file system mounted for the test (root only), unmounted at the
// end of the test whatever its outcome.
class MountedSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // Runs the shell command that mounts a file system on `point`.
  void mount_with(const std::string& command, const fs::path& point) {
    mounts_.push_back(point);
    ASSERT_EQ(run_shell(command).status, 0) << command;
  }

  WatchSite site_;
  std::vector<fs::path> mounts_;
};

// ext4 with 128-byte inodes keeps no birth time, and a directory removed
// and made again at once gets the same inode back unless the old one is
// still held open. The cache is outside root, so that nothing wakes the
// loop in between.
TEST_F(MountedSiteTest, WithoutBirthTimesACacheRemovedAndMadeAgainInOneStepIsFilledAgain) {
  if (!have_program("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
  constexpr int kImages = 300;
  write_file(site_.config, "cache_dir = \"ext4/tessaline\"\n" + read_file(site_.config));
  site_.cache = site_.dir / "ext4" / "tessaline";
  fs::create_directories(site_.dir / "ext4");
  const std::string image = sh_quote((site_.dir / "ext4.img").string());
  mount_with("truncate -s 64M " + image + " && mkfs.ext4 -q -F -I 128 " + image +
                 " 2>/dev/null && mount -o loop " + image + " " +
                 sh_quote((site_.dir / "ext4").string()),
             site_.dir / "ext4");
  put_images(site_.root, kImages);
  WatcherProcess watcher(site_);
  ASSERT_TRUE(watcher.wait_idle(60s)) << watcher.log_text();
  ASSERT_TRUE(all_converted(site_, kImages));
  std::this_thread::sleep_for(1s);  // turns of the loop: nothing changed, nothing is said
  EXPECT_EQ(watcher.count("watch.cache_gone"), 0u);
  // As "rm -rf cache && mkdir cache" does, the directory itself removed and
  // made again at once, between two looks.
  const std::string cache = sh_quote(site_.cache.string());
  ASSERT_EQ(run_shell("find " + cache + " -mindepth 1 -delete && rmdir " + cache + " && mkdir " +
                      cache)
                .status,
            0);
  ASSERT_TRUE(watcher.wait_event("run.summary", 60s, "trigger", "burst")) << watcher.log_text();
  EXPECT_TRUE(all_converted(site_, kImages));
  EXPECT_EQ(watcher.count("watch.cache_gone"), 1u);
  EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
}

// A site in an overlay's lower layer (a container's image): the first write
// copies the cache up, which keeps its device and inode; another user's
// cache accepted at the start stays the cache, and nothing runs an
// inventory after the start's.
TEST_F(MountedSiteTest, OnAnOverlayTheCacheCopiedUpIsStillTheCacheAndNoInventoryFollows) {
  constexpr int kImages = 200;
  const fs::path lower = site_.dir / "lower";
  put_images(lower, kImages);
  fs::create_directories(lower / "tessaline");
  ASSERT_EQ(::chown((lower / "tessaline").c_str(), 65534, 65534), 0);
  fs::create_directories(site_.dir / "upper");
  fs::create_directories(site_.dir / "work");
  mount_with("mount -t overlay overlay -o lowerdir=" + (site_.dir / "lower").string() +
                 ",upperdir=" + (site_.dir / "upper").string() +
                 ",workdir=" + (site_.dir / "work").string() + " " +
                 sh_quote(site_.root.string()),
             site_.root);
  WatcherProcess watcher(site_);
  ASSERT_TRUE(watcher.wait_idle(60s)) << watcher.log_text();
  EXPECT_TRUE(all_converted(site_, kImages));
  put_image("small.png", site_.root / "later.png");
  EXPECT_TRUE(wait_until([&] { return site_.converted("later.png"); }, 10s)) << watcher.log_text();
  std::this_thread::sleep_for(1s);  // turns of the loop
  EXPECT_EQ(watcher.count("run.start"), 1u) << watcher.log_text();
  EXPECT_EQ(watcher.count("watch.cache_gone"), 0u) << watcher.log_text();
  EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
}

// A cache_dir link switched back and forth between its own directory and
// another while the images convert: nothing is ever written into the other
// one, and once the link is back everything is converted. The link's target
// replaced by a further link is refused.
TEST(Watcher, ACacheLinkSwappedToAnotherDirectoryNeverLeadsAWriteThere) {
  constexpr int kImages = 2000;
  WatchSite site("jobs = 4\ncache_dir = \"cache-link\"");
  const fs::path link = site.dir / "cache-link";
  const fs::path own = site.dir / "cache-a";
  const fs::path other = site.dir / "other";
  fs::create_directories(own);
  fs::create_directories(other);
  fs::create_directory_symlink("cache-a", link);
  put_images(site.root, kImages);
  const auto point_link_at = [&](const char* target) {
    const fs::path next = site.dir / "cache-link.next";
    fs::create_directory_symlink(target, next);
    fs::rename(next, link);
  };
  const auto converted = [&](const std::string& key) {
    return fs::exists(own / (key + ".webp")) || fs::exists(own / (key + ".webp.none"));
  };
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_event("convert.done", 60s, nullptr, nullptr, 200));
  for (int swap = 0; swap < 2000 && watcher.count("run.summary") == 0; ++swap) {
    point_link_at("other");
    std::this_thread::sleep_for(std::chrono::microseconds(200 + swap % 7 * 100));
    point_link_at("cache-a");
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(watcher.wait_event("run.summary", 120s));
  EXPECT_TRUE(fs::is_empty(other)) << names_under(other).front();
  const auto all_in_own = [&] {
    for (int i = 0; i < kImages; ++i) {
      const std::string key = "d" + std::to_string(i / 100) + "/i" + std::to_string(i) + ".jpg";
      if (!converted(key)) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(all_in_own, 120s)) << watcher.log_text();
  EXPECT_TRUE(fs::is_empty(other));

  const size_t errors = watcher.count("fs.error");
  fs::rename(own, site.dir / "cache-a.old");
  fs::create_directory_symlink(other, own);
  put_image("small.png", site.root / "later.png");
  ASSERT_TRUE(watcher.wait_event("fs.error", 10s, nullptr, nullptr, errors + 1));
  std::this_thread::sleep_for(2500ms);  // more than the quiet time
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(watcher.count("fs.error"), errors + 1) << watcher.log_text();
}

// An operator's "sudo rm -rf cache && sudo mkdir cache" for a watcher that
// runs as another user, or such a cache there before the start: the
// directory is root's and the watcher cannot write into it. That is said
// once, and nothing is tried until a chown gives it to the watcher's user;
// it is then filled.
TEST(Watcher, ACacheThatTheWatcherCannotWriteIsSaidOnceAndFilledOnceItCan) {
  const passwd* user = ::getpwnam("www-data");
  if (::geteuid() != 0 || user == nullptr || !have_program("setpriv")) {
    GTEST_SKIP() << "needs root, the user www-data and setpriv";
  }
  constexpr int kImages = 300;
  const auto make_roots_directory = [](const fs::path& dir) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  };
  for (const bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "there at the start" : "made again by hand");
    WatchSite site;
    put_images(site.root, kImages);
    const std::string owner = std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
    ASSERT_EQ(run_shell("chown -R " + owner + " " + sh_quote(site.dir.path().string())).status,
              0);
    if (at_start) make_roots_directory(site.cache);
    WatcherProcess watcher(site, "log.jsonl", WatcherProcess::Stderr::LogFile,
                           WatcherProcess::RunAs{user->pw_uid, user->pw_gid});
    if (at_start) {
      ASSERT_TRUE(watcher.wait_event("run.summary", 60s)) << watcher.log_text();
    } else {
      ASSERT_TRUE(watcher.wait_idle(60s)) << watcher.log_text();
      ASSERT_TRUE(all_converted(site, kImages));
      make_roots_directory(site.dir / "made-by-root");
      swap_into_cache(site, site.dir / "made-by-root");
      put_image("small.png", site.root / "later.png");
      ASSERT_TRUE(watcher.wait_event("fs.error", 10s)) << watcher.log_text();
    }
    std::this_thread::sleep_for(2500ms);  // turns of the loop, and more than the quiet time
    const std::vector<Json> errors = watcher.events("fs.error");
    ASSERT_EQ(errors.size(), 1u) << watcher.log_text();
    EXPECT_EQ(errors[0]["error"].get<std::string>().rfind(
                  site.cache.string() +
                      ": belongs to root and cannot be written by www-data: give it to "
                      "www-data, or remove it to have it made again",
                  0),
              0u)
        << watcher.log_text();
    EXPECT_EQ(watcher.count("run.start"), 1u);
    EXPECT_TRUE(fs::is_empty(site.cache));

    ASSERT_EQ(::chown(site.cache.c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_TRUE(watcher.wait_event("run.summary", 60s, "trigger", "burst")) << watcher.log_text();
    EXPECT_TRUE(all_converted(site, kImages));
    if (!at_start) {
      EXPECT_TRUE(site.converted("later.png"));
    }
    EXPECT_EQ(watcher.count("fs.error"), 1u) << watcher.log_text();
  }
}

// A root link switched to another release, removed and made again as
// "ln -sfn" does or renamed over: the cache inside the old root went with
// it, which is what the loop says, not that a deploy deleted the cache.
TEST(Watcher, ARootLinkSwitchedSaysTheCacheWentWithTheOldRoot) {
  const struct {
    const char* name;
    bool gap;  // root is gone for a while between the two steps
    const char* said;
  } cases[] = {
      {"removed, then made again", true, " is gone or was moved, and its cache "},
      {"renamed over", false, " is another directory now, and the old root's cache went with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSite site;
    std::string text = read_file(site.config);
    text.replace(text.find("format = \"json\""), 15, "format = \"text\"");
    write_file(site.config, text);
    fs::rename(site.root, site.dir / "release-1");
    fs::create_directory_symlink("release-1", site.root);
    put_image("small.jpg", site.root / "a.jpg");
    WatcherProcess watcher(site, "log.txt");
    ASSERT_TRUE(wait_until([&] { return watcher.log_text().find("watch.schedule") !=
                                        std::string::npos; }, 20s));
    put_image("small.png", site.dir / "release-2" / "b.png");
    if (c.gap) {
      fs::remove(site.root);
      std::this_thread::sleep_for(1s);  // turns of the loop without a root
      fs::create_directory_symlink("release-2", site.root);
    } else {
      fs::create_directory_symlink("release-2", site.dir / "next");
      fs::rename(site.dir / "next", site.root);
    }
    const fs::path variant = site.dir / "release-2" / "tessaline" / "b.png.webp";
    EXPECT_TRUE(wait_until([&] { return fs::exists(variant); }, 20s)) << watcher.log_text();
    const std::string log = watcher.log_text();
    EXPECT_EQ(log.find("vanished"), std::string::npos) << log;
    EXPECT_NE(log.find(site.root.string() + c.said), std::string::npos) << log;
  }
}

TEST(Watcher, AnIntervalScheduleRunsInventoriesThatLongAfterThePreviousEnded) {
  WatchSite site("", "1s", "3s");
  WatcherProcess watcher(site);
  std::vector<Clock::time_point> summaries, starts;
  // Notes when each inventory's first and last line appear.
  ASSERT_TRUE(wait_until(
      [&] {
        const size_t started = watcher.count("run.start"), ended = watcher.count("run.summary");
        if (started > starts.size()) starts.push_back(Clock::now());
        if (ended > summaries.size()) summaries.push_back(Clock::now());
        return summaries.size() >= 3;
      },
      15s));
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(watcher.count("run.start", "trigger", "schedule"), 2u);
  for (size_t i = 1; i < 3; ++i) {
    const auto gap = starts[i] - summaries[i - 1];
    EXPECT_GE(gap, 2800ms) << i;
    EXPECT_LE(gap, 4s) << i;
  }
}

TEST(Watcher, SigintAndSigtermWhenIdleStopCleanly) {
  for (int number : {SIGINT, SIGTERM}) {
    WatchSite site;
    WatcherProcess watcher(site);
    ASSERT_TRUE(watcher.wait_idle());
    const auto sent = Clock::now();
    watcher.signal(number);
    EXPECT_EQ(watcher.wait_exit(10s), 0) << number;
    EXPECT_LE(Clock::now() - sent, 1s) << number;
    const std::vector<Json> stops = watcher.events("stop");
    ASSERT_EQ(stops.size(), 1u) << watcher.log_text();
    EXPECT_EQ(stops[0]["exit_code"], 0);
    std::optional<Json> state = watch_json(site);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["stopped"]["exit_code"], 0);
    EXPECT_EQ((*state)["stopped"]["error"], nullptr);
    EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
  }
}

TEST(Watcher, AStopDuringALongInventoryAbortsAtOnce) {
  WatchSite site("policy = \"avif\"\njobs = 1");
  for (int i = 0; i < 60; ++i) put_image("photo.jpg", site.root / ("p" + std::to_string(i) + ".jpg"));
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_event("convert.done", 20s));
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(10s), 0);
  const std::vector<Json> stops = watcher.events("stop");
  ASSERT_EQ(stops.size(), 1u) << watcher.log_text();
  EXPECT_FALSE(stops[0].contains("exit_code"));
  EXPECT_EQ(watcher.count("run.summary"), 0u);
  EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
  std::optional<Json> state = watch_json(site);
  ASSERT_TRUE(state) << read_file(site.state / "watch.json");
  EXPECT_EQ((*state)["stopped"], nullptr);
  EXPECT_FALSE(fs::exists(site.state / "last-run.json"));
}

TEST(Watcher, AStopDuringAnInventoryOfManySmallImagesWritesNothingAfterTheStopLine) {
  WatchSite site("jobs = 15");
  for (int i = 0; i < 3000; ++i) {
    put_image("small.jpg", site.root / std::to_string(i % 30) / ("s" + std::to_string(i) + ".jpg"));
  }
  // Each round stops the workers at another moment of their logging.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(site.cache);
    fs::remove_all(site.state);
    WatcherProcess watcher(site);
    ASSERT_TRUE(watcher.wait_event("convert.done", 20s, nullptr, nullptr, 200));
    watcher.signal(SIGTERM);
    ASSERT_EQ(watcher.wait_exit(10s), 0);
    const std::vector<Json> lines = watcher.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "stop") << lines.back();
    EXPECT_EQ(watcher.count("stop"), 1u);
  }
}

TEST(Watcher, AStopWhileADirectoryMovedInIsConvertedEndsAfterTheImageInHand) {
  WatchSite site("policy = \"avif\"\njobs = 1");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const fs::path staging = site.dir / "staging";
  for (int i = 0; i < 80; ++i) put_image("photo.jpg", staging / ("p" + std::to_string(i) + ".jpg"));
  fs::rename(staging, site.root / "album");
  ASSERT_TRUE(watcher.wait_event("convert.done", 10s)) << watcher.log_text();
  watcher.signal(SIGTERM);
  const auto sent = Clock::now();
  EXPECT_EQ(watcher.wait_exit(5s), 0);
  EXPECT_LE(Clock::now() - sent, 1500ms);
  EXPECT_LT(watcher.count("convert.done"), 80u);
  EXPECT_EQ(watcher.count("stop", "exit_code", 0), 1u) << watcher.log_text();
  EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
}

TEST(Watcher, AFloodOfWritesToALogFileDuringTheStartInventoryNeitherHoldsAStopNorHidesAnImage) {
  WatchSite site("policy = \"avif\"\njobs = 1");  // a start inventory of seconds
  for (int i = 0; i < 6; ++i) {
    put_image("photo.jpg", site.root / ("p" + std::to_string(i) + ".jpg"));
  }
  std::atomic<bool> flooding = true;
  std::thread writer([&] {
    const int fd = ::open((site.root / "access.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    while (fd >= 0 && flooding.load() && ::write(fd, "x", 1) == 1) {
    }
    if (fd >= 0) ::close(fd);
  });
  WatcherProcess watcher(site);
  const bool inventory = watcher.wait_event("run.start", 20s);
  if (inventory) put_image("small.jpg", site.root / "during.jpg");
  const bool converted = inventory && watcher.wait_idle(60s) &&
                         wait_until([&] { return site.converted("during.jpg", "avif"); }, 20s);
  watcher.signal(SIGTERM);
  const std::optional<int> code = watcher.wait_exit(20s);
  flooding = false;
  writer.join();
  ASSERT_TRUE(inventory) << watcher.log_text();
  EXPECT_TRUE(converted) << watcher.log_text();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(watcher.count("stop", "exit_code", 0), 1u);
}

TEST(Watcher, ASecondWatcherOnTheSiteExitsThreeAndLeavesWatchJsonAlone) {
  WatchSite site;
  WatcherProcess first(site);
  ASSERT_TRUE(first.wait_idle());
  const std::string before = read_file(site.state / "watch.json");
  ASSERT_FALSE(before.empty());
  WatcherProcess second(site, "second.jsonl");
  EXPECT_EQ(second.wait_exit(20s), 3);
  EXPECT_EQ(second.count("watch.locked"), 1u) << second.log_text();
  EXPECT_EQ(second.count("stop", "exit_code", 3), 1u);
  EXPECT_EQ(read_file(site.state / "watch.json"), before);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), 0);
}

TEST(Watcher, AWatcherThatTakesOverAsTheFirstStopsIsShownRunning) {
  WatchSite site;
  WatcherProcess first(site);
  ASSERT_TRUE(first.wait_idle());
  first.signal(SIGTERM);
  // Starts again until the first one has let the lock go.
  std::unique_ptr<WatcherProcess> second;
  ASSERT_TRUE(wait_until(
      [&] {
        second = std::make_unique<WatcherProcess>(site, "second.jsonl");
        return second->wait_exit(300ms) != 3;
      },
      20s));
  ASSERT_TRUE(second->wait_idle());
  EXPECT_EQ(first.wait_exit(10s), 0);
  std::optional<Json> state = watch_json(site);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pid"], second->pid());
  EXPECT_EQ((*state)["stopped"], nullptr);
}

TEST(Watcher, ASettingsFileOfAnotherCacheDirectoryEndsWithTwoAndSaysWhy) {
  WatchSite site;
  write_file(site.state / "settings", "layout = 3\nconversion = 0123456789abcdef\ncache_dir = /elsewhere\n");
  WatcherProcess watcher(site);
  EXPECT_EQ(watcher.wait_exit(20s), 2);
  std::optional<Json> state = watch_json(site);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["stopped"]["exit_code"], 2);
  const std::string error = (*state)["stopped"]["error"].get<std::string>();
  EXPECT_NE(error.find("belongs to the cache directory /elsewhere"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
  EXPECT_EQ(watcher.count("stop", "exit_code", 2), 1u) << watcher.log_text();
}

TEST(Watcher, ALogReaderThatGoesAwayNeitherEndsNorLocksTheSite) {
  WatchSite site;
  put_image("small.jpg", site.root / "first.jpg");
  WatcherProcess watcher(site, "log.jsonl", WatcherProcess::Stderr::ClosedPipe);
  ASSERT_TRUE(wait_until([&] { return site.converted("first.jpg"); }, 20s));
  put_image("small.png", site.root / "second.png");
  EXPECT_TRUE(wait_until([&] { return site.converted("second.png"); }, 4s));
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(2s), 0);
  EXPECT_FALSE(fs::exists(site.state / "worker.lock"));
  std::optional<Json> state = watch_json(site);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["stopped"]["exit_code"], 0);
}

TEST(Watcher, ARootThatIsALinkToADirectoryIsWatched) {
  WatchSite site;
  fs::rename(site.root, site.dir / "release-1");
  fs::create_directory_symlink("release-1", site.root);
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  EXPECT_EQ(watcher.count("watch.unsupported"), 0u) << watcher.log_text();
  put_image("small.jpg", site.root / "a" / "new.jpg");
  EXPECT_TRUE(wait_until([&] { return site.converted("a/new.jpg"); }, 4s)) << watcher.log_text();
}

TEST(Watcher, ARootLinkSwitchedToANewReleaseOrARootMadeAgainIsWatchedThere) {
  WatchSite site("cache_dir = \"cache\"");
  fs::rename(site.root, site.dir / "release-1");
  fs::create_directory_symlink("release-1", site.root);
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  auto converted = [&](const std::string& key) { return fs::exists(site.dir / "cache" / (key + ".webp")); };
  // A deploy: the new release is made beside the old one, then the link is
  // switched to it in one rename.
  put_image("small.jpg", site.dir / "release-2" / "deployed.jpg");
  fs::create_directory_symlink("release-2", site.dir / "next");
  fs::rename(site.dir / "next", site.root);
  ASSERT_TRUE(wait_until([&] { return converted("deployed.jpg"); }, 5s)) << watcher.log_text();
  put_image("small.png", site.root / "uploaded.png");
  put_image("small.png", site.root / "new-dir" / "deep.png");
  EXPECT_TRUE(wait_until([&] { return converted("uploaded.png") && converted("new-dir/deep.png"); }, 4s))
      << watcher.log_text();
  // The release is removed and made again.
  fs::remove_all(site.dir / "release-2");
  std::this_thread::sleep_for(600ms);
  put_image("small.jpg", site.dir / "release-2" / "again.jpg");
  ASSERT_TRUE(wait_until([&] { return converted("again.jpg"); }, 5s)) << watcher.log_text();
  put_image("small.png", site.root / "after.png");
  EXPECT_TRUE(wait_until([&] { return converted("after.png"); }, 4s)) << watcher.log_text();
}

// Blue-green releases, each with its own cache inside: the cache of the
// release that root names now is used, and no error is logged.
TEST(Watcher, ARootLinkSwitchedBetweenReleasesWithTheirOwnCachesUsesEach) {
  WatchSite site;
  fs::rename(site.root, site.dir / "blue");
  fs::create_directory_symlink("blue", site.root);
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  const auto switch_to = [&](const char* release) {
    fs::create_directory_symlink(release, site.dir / "next");
    fs::rename(site.dir / "next", site.root);
  };
  put_image("small.jpg", site.dir / "green" / "deployed.jpg");
  fs::create_directories(site.dir / "green" / "tessaline");
  switch_to("green");
  EXPECT_TRUE(wait_until([&] { return site.converted("deployed.jpg"); }, 5s)) << watcher.log_text();
  put_image("small.png", site.dir / "blue" / "back.png");
  switch_to("blue");
  EXPECT_TRUE(wait_until([&] { return site.converted("back.png"); }, 5s)) << watcher.log_text();
  EXPECT_TRUE(fs::exists(site.dir / "blue" / "tessaline" / "back.png.webp"));
  EXPECT_TRUE(fs::exists(site.dir / "green" / "tessaline" / "deployed.jpg.webp"));
  EXPECT_EQ(watcher.count("fs.error"), 0u) << watcher.log_text();
}

TEST(Watcher, ARootDirectorySwappedForAnotherIsWatchedThere) {
  WatchSite site("cache_dir = \"cache\"");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  auto converted = [&](const std::string& key) { return fs::exists(site.dir / "cache" / (key + ".webp")); };
  put_image("small.jpg", site.dir / "www.new" / "deployed.jpg");
  fs::rename(site.root, site.dir / "www.old");
  fs::rename(site.dir / "www.new", site.root);
  ASSERT_TRUE(wait_until([&] { return converted("deployed.jpg"); }, 5s)) << watcher.log_text();
  put_image("small.png", site.root / "uploaded.png");
  EXPECT_TRUE(wait_until([&] { return converted("uploaded.png"); }, 4s)) << watcher.log_text();
}

TEST(Watcher, WhatLowSpaceLeftUnconvertedIsConvertedOnceSpaceIsBack) {
  WatchSite site;
  // The cache on a small volume of its own, so that the test can fill it.
  const fs::path volume = site.dir / "volume";
  fs::create_directories(volume);
  if (::geteuid() != 0 || ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs a tmpfs of its own (root)";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{volume};
  std::string config = read_file(site.config);
  config.replace(config.find("min_free = \"0\""), 14, "min_free = \"2MB\"\ncache_dir = \"volume/cache\"");
  write_file(site.config, config);
  write_file(volume / "filler", std::string(3 << 20, 'x'));
  put_image("small.png", site.root / "before.png");
  WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.wait_idle());
  ASSERT_EQ(watcher.count("run.summary", "disk_low", true), 1u) << watcher.log_text();
  put_image("small.jpg", site.root / "changed.jpg");
  std::this_thread::sleep_for(1600ms);  // its quiet time and its turn
  ASSERT_FALSE(fs::exists(volume / "cache" / "changed.jpg.webp"));
  fs::remove(volume / "filler");
  // The inventory that stopped, and the changed image, get their turn again.
  ASSERT_TRUE(watcher.wait_event("run.summary", 5s, "trigger", "start", 2)) << watcher.log_text();
  EXPECT_TRUE(fs::exists(volume / "cache" / "before.png.webp"));
  EXPECT_TRUE(wait_until([&] { return fs::exists(volume / "cache" / "changed.jpg.webp"); }, 4s))
      << watcher.log_text();
}

// A watcher whose lock went stale (its file unrefreshed for ten minutes, as
// after a long pause or a clock step) is taken over by a second one; the
// first stops within seconds, not at its next refresh a minute later, so
// that the two do not both work on the site.
TEST(Watcher, ATakenOverWatcherStopsWithinSeconds) {
  WatchSite site;
  WatcherProcess first(site);
  ASSERT_TRUE(first.wait_idle()) << first.log_text();
  const fs::path lock = site.state / "worker.lock";
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  WatcherProcess second(site, "second.jsonl");
  ASSERT_TRUE(second.wait_event("lock.stale", 20s)) << second.log_text();
  EXPECT_EQ(first.wait_exit(5s), std::optional<int>(3)) << first.log_text();
  EXPECT_EQ(first.count("lock.lost"), 1u) << first.log_text();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.log_text();
}

// In this process, so that the test can run the lock's heartbeat at once.
// Idle, or while a directory moved in is being converted: the watcher stops
// converting at once.
TEST(Watcher, ALockTakenOverByAnotherProcessEndsTheRunWithThree) {
  for (const bool converting : {false, true}) {
    SCOPED_TRACE(converting ? "converting" : "idle");
    WatchSite site("policy = \"avif\"\njobs = 1");
    Result<Config> config = load_config(Form::Watch, site.config);
    ASSERT_TRUE(config) << fmt_core_error(config.error());
    auto lines = std::make_shared<MemoryLines>();
    auto logger = std::make_shared<Logger>("watch", LogFormat::Json, LogLevel::Debug, MemorySink{lines},
                                           system_clock());
    auto logged = [&](std::string_view event) {
      const std::string field = "\"event\":\"" + std::string(event) + "\"";
      return size_t(std::ranges::count_if(
          lines->lines(), [&](const std::string& line) { return line.find(field) != std::string::npos; }));
    };
    std::optional<int> result;
    StopSignal stop;
    std::thread run([&] { result = serve(*config, "", logger, stop, "1.0.1"); });
    ASSERT_TRUE(wait_until([&] { return logged("watch.schedule"); }, 20s));
    const std::string state_before = read_file(site.state / "watch.json");
    if (converting) {
      const fs::path staging = site.dir / "staging";
      for (int i = 0; i < 80; ++i) put_image("photo.jpg", staging / ("p" + std::to_string(i) + ".jpg"));
      fs::rename(staging, site.root / "album");
      ASSERT_TRUE(wait_until([&] { return logged("convert.done"); }, 10s));
    }
    const std::string taker = lock_file_text(LockHolder{1, "elsewhere", "99-1", std::nullopt});
    write_file(site.state / "worker.lock", taker);
    refresh_held_locks();
    const bool ended = wait_until([&] { return logged("stop"); }, 1500ms);
    if (!ended) stop_handler(stop);  // so that the thread can be joined
    run.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(logged("lock.lost"), 1u);
    EXPECT_LT(logged("convert.done"), 80u);
    EXPECT_EQ(read_file(site.state / "worker.lock"), taker);
    EXPECT_EQ(read_file(site.state / "watch.json"), state_before);
  }
}

}  // namespace
}  // namespace tess::test
