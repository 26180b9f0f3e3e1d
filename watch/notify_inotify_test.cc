// The inotify notifier on a real directory tree.
#include "watch/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "core/testing/temp_dir.h"
#include "watch/testing/inotify_watches.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Changed paths received so far, with a bounded wait for the ones expected.
class Inbox {
 public:
  explicit Inbox(WatchReceiver receiver) : receiver_(std::move(receiver)) {}

  // Waits until `path` has been reported (at most 5 s).
  bool saw(const fs::path& path) {
    // A path stays in changed_ until clear(), so one that was taken while waiting for another is
    // found at once. Calls of saw() may therefore come in any order, but a second report of the
    // same path can only be demanded after a clear().
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!changed_.contains(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The wait goes in slices of 50 ms so that the deadline is looked at even when nothing
      // arrives.
      take(receiver_.receive_for(50ms));
    }
    return true;
  }
  // Everything that arrives within `quiet`.
  void settle(std::chrono::milliseconds quiet) {
    // The end is fixed at the call; arrivals do not push it back. Tests that expect silence use
    // this, since absence can only be shown by waiting.
    const auto end = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < end) take(receiver_.receive_for(10ms));
  }
  void clear() {
    // Events of the previous step may still be on their way. Taking them first keeps them from
    // turning up after the set was emptied and counting for the next step.
    settle(100ms);
    changed_.clear();
    others_ = 0;
  }
  const std::set<fs::path>& changed() const { return changed_; }
  int others() const { return others_; }

 private:
  void take(std::optional<WatchMessage> message) {
    if (!message) return;
    if (const auto* c = std::get_if<WatchMessage::Changed>(&message->value)) {
      changed_.insert(c->path);
    } else {
      // A Lost or a WatchFailed; tests that expect neither check that this stays 0.
      ++others_;
    }
  }
  WatchReceiver receiver_;
  std::set<fs::path> changed_;
  int others_ = 0;
};

void write(const fs::path& path, std::string_view bytes) {
  // Appending creates the file if need be, and the stream closes on return, so one call causes a
  // modify and a close-after-writing event, with a create event before them for a new file.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::shared_ptr<const ChangeFilter> site_filter(const fs::path& root) {
  Config config;
  config.root = root;
  config.cache_dir = root / "tessaline";
  config.state_dir = root / "state";
  return std::make_shared<const ChangeFilter>(ChangeFilter{root, build_source_filter(config)});
}

struct Site {
  test::TempDir dir{"inotify"};
  fs::path root = dir.path();
  WatchSender sender;
  Inbox inbox;
  // Declared last so that it is destroyed first: the reader thread has ended before the inbox, the
  // sender and the directory go.
  ChangeWatcher watcher;

  // `filtered`: with the image filter of a site whose cache is tessaline/.
  explicit Site(bool filtered = false) : Site(make_channel<WatchMessage>(), filtered) {}

 private:
  // The channel comes in as a parameter because its two ends go to two different members.
  Site(std::pair<WatchSender, WatchReceiver> channel, bool filtered)
      : sender(channel.first), inbox(std::move(channel.second)) {
    // The tree exists before the watcher is made, so building it sends nothing. The watches are
    // then root, a and a/b.
    for (const char* d : {"a/b", "tessaline/a"}) fs::create_directories(root / d);
    test::write_file(root / "a/old.jpg", "old");
    auto created = create_watcher(root, {root / "tessaline"}, sender,
                                  filtered ? site_filter(root) : nullptr);
    if (!created) throw std::runtime_error(created.error());
    watcher = std::move(*created);
  }
};

TEST(Inotify, ReadingSendsNothingWritingDeletingAndCreatingDo) {
  Site site;
  EXPECT_EQ(backend_description(site.watcher), "inotify, one watch per directory");
  {
    // The inner scope closes the file before the wait, so the closing is covered as well as the
    // opening and reading.
    std::ifstream in(site.root / "a/old.jpg");
    std::string content;
    in >> content;
  }
  site.inbox.settle(150ms);
  EXPECT_TRUE(site.inbox.changed().empty());

  write(site.root / "a/b/new.jpg", "data");
  EXPECT_TRUE(site.inbox.saw(site.root / "a/b/new.jpg"));
  fs::remove(site.root / "a/old.jpg");
  // Until now old.jpg was only read, and that sent nothing, so this report must come from the
  // deletion.
  EXPECT_TRUE(site.inbox.saw(site.root / "a/old.jpg"));
  fs::create_directory(site.root / "fresh");
  EXPECT_TRUE(site.inbox.saw(site.root / "fresh"));
  // The loop watches a directory that appeared; then what is written in it is seen.
  add_directory_watches(site.watcher, site.root / "fresh", site.sender, {});
  write(site.root / "fresh/x.png", "x");
  EXPECT_TRUE(site.inbox.saw(site.root / "fresh/x.png"));
  EXPECT_EQ(site.inbox.others(), 0);
}

TEST(Inotify, FilesThatTheImageFilterRefusesAreLeftOutDirectoriesNever) {
  Site site(true);
  for (int i = 0; i < 1000; ++i) write(site.root / "a/access.log", "x");
  // The name ends like a refused file, but the kernel marks the event with IN_ISDIR, so `files` is
  // false and the filter does not hold it back.
  fs::create_directory(site.root / "album.log");
  fs::rename(site.root / "album.log", site.root / "renamed.log");
  write(site.root / "a/new.jpg", "x");
  // A rename is two events. The one for new.jpg passes the filter, the one for moved.log names a
  // file that is refused.
  fs::rename(site.root / "a/new.jpg", site.root / "a/moved.log");
  fs::remove(site.root / "a/access.log");
  fs::remove_all(site.root / "a/b");
  fs::remove_all(site.root / "a");  // its own watch reports it gone
  EXPECT_TRUE(site.inbox.saw(site.root / "album.log"));
  EXPECT_TRUE(site.inbox.saw(site.root / "renamed.log"));
  EXPECT_TRUE(site.inbox.saw(site.root / "a/new.jpg"));
  EXPECT_TRUE(site.inbox.saw(site.root / "a/b"));
  EXPECT_TRUE(site.inbox.saw(site.root / "a"));
  site.inbox.settle(100ms);
  EXPECT_FALSE(site.inbox.changed().contains(site.root / "a/access.log"));
  EXPECT_FALSE(site.inbox.changed().contains(site.root / "a/moved.log"));
}

TEST(Inotify, TheCacheDirectoryIsNotWatched) {
  Site site;
  write(site.root / "tessaline/a/old.jpg.webp", "w");
  write(site.root / "a/marker.jpg", "m");
  // The marker is written second and inotify hands out events in order, so a report of the cache
  // file would have come before it.
  EXPECT_TRUE(site.inbox.saw(site.root / "a/marker.jpg"));
  EXPECT_FALSE(site.inbox.changed().contains(site.root / "tessaline/a/old.jpg.webp"));
}

TEST(Inotify, ARenamedDirectoryIsReportedUnderItsNewNameOnceWatchedAgain) {
  Site site;
  fs::rename(site.root / "a", site.root / "moved");
  EXPECT_TRUE(site.inbox.saw(site.root / "a"));
  EXPECT_TRUE(site.inbox.saw(site.root / "moved"));
  // The kernel watch follows the directory, not its name, so inotify_add_watch returns the
  // descriptor it gave before and the stored path changes from a to moved. The same happens for b
  // below it.
  add_directory_watches(site.watcher, site.root / "moved", site.sender, {});
  site.inbox.clear();
  write(site.root / "moved/b/inside.jpg", "x");
  write(site.root / "moved/top.jpg", "x");
  EXPECT_TRUE(site.inbox.saw(site.root / "moved/b/inside.jpg"));
  EXPECT_TRUE(site.inbox.saw(site.root / "moved/top.jpg"));
  EXPECT_FALSE(site.inbox.changed().contains(site.root / "a/b/inside.jpg"));

  // A deleted directory is reported and its watch forgotten.
  fs::remove_all(site.root / "moved/b");
  EXPECT_TRUE(site.inbox.saw(site.root / "moved/b"));
  fs::create_directory(site.root / "moved/b");
  // The new b is another directory than the deleted one and has no watch until the tree below
  // moved is walked again.
  add_directory_watches(site.watcher, site.root / "moved", site.sender, {});
  write(site.root / "moved/b/again.jpg", "x");
  EXPECT_TRUE(site.inbox.saw(site.root / "moved/b/again.jpg"));
}

TEST(Inotify, WatchingTheTreeAgainRemovesTheWatchesOfDirectoriesThatLeftIt) {
  Site site;
  test::TempDir outside("outside");
  fs::create_directories(site.root / "c/d");
  add_directory_watches(site.watcher, site.root / "c", site.sender, {});
  EXPECT_EQ(test::inotify_watches(), 5u);  // root, a, a/b, c, c/d
  fs::rename(site.root / "a", outside / "a");
  EXPECT_TRUE(site.inbox.saw(site.root / "a"));
  fs::rename(site.root / "c", site.root / "e");
  // The walk finds root, e and e/d. The last two keep the descriptors they had as c and c/d; those
  // of a and a/b are not met and are removed, which takes 5 watches to 3.
  add_root_watches(site.watcher, site.root, site.sender, {});
  EXPECT_EQ(test::inotify_watches(), 3u);  // root, e, e/d
  site.inbox.clear();
  // What happens in the tree that left is not reported under its old names.
  write(outside / "a/b/there.jpg", "x");
  write(site.root / "e/d/here.jpg", "x");
  EXPECT_TRUE(site.inbox.saw(site.root / "e/d/here.jpg"));
  site.inbox.settle(150ms);
  EXPECT_EQ(site.inbox.changed(), std::set<fs::path>{site.root / "e/d/here.jpg"});
}

TEST(Inotify, NothingIsSentOnceTheWatcherIsClosed) {
  Site site;
  // Assigning an empty watcher destroys the notifier, which joins its reader thread, so the write
  // below can no longer cause a callback.
  site.watcher = ChangeWatcher{};
  write(site.root / "a/after.jpg", "x");
  site.inbox.settle(150ms);
  EXPECT_TRUE(site.inbox.changed().empty());
}

TEST(Inotify, AFullEventQueueIsReportedAsLostNotifications) {
  unsigned long queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  // The limit stays 0 if it cannot be read.
  if (queue_limit == 0 || queue_limit > 200'000) GTEST_SKIP() << "queue limit " << queue_limit;

  test::TempDir dir("overflow");
  test::write_file(dir / "p", "p");
  test::write_file(dir / "q", "q");
  // The first callback holds the reader until the kernel's queue has filled.
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  // Written on the reader thread while the test thread polls it.
  std::atomic<int> rescans = 0;
  auto notifier = open_inotify_notifier([&](NotifyOutcome outcome) {
    open_gate.wait();
    if (outcome && outcome->needs_rescan) ++rescans;
  });
  ASSERT_TRUE(notifier.has_value()) << notifier.error();
  ASSERT_TRUE((*notifier)->watch(dir.path()).has_value());
  // Alternate between two files: equal events in a row would be merged.
  for (unsigned long i = 0; i < queue_limit + 4096; ++i) {
    ::chmod((dir / (i % 2 ? "p" : "q")).c_str(), i % 4 < 2 ? 0644 : 0600);
  }
  // While the gate was shut the reader can have taken one buffer at most: 64 KiB at 32 bytes an
  // event (16 of header, 16 of padded name) is 2048 events. The 4096 chmods beyond the limit
  // therefore fill the queue in any case.
  gate.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rescans == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The kernel queues a single overflow event however many events it drops while the queue is
  // full.
  EXPECT_EQ(rescans, 1);
  // The callback refers to open_gate and rescans, so the reader is joined while both still exist.
  notifier->reset();
}

TEST(Inotify, WhatIsNoDirectoryAnyMoreIsGoneAndALinkBelowRootIsNotFollowed) {
  auto notifier = open_inotify_notifier([](NotifyOutcome) {});
  ASSERT_TRUE(notifier.has_value());
  test::TempDir dir("gone");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  test::write_file(dir / "f", "f");
  // The first fails with ENOENT. The file fails with ENOTDIR because of IN_ONLYDIR, and so does
  // the link, which IN_DONT_FOLLOW keeps from being resolved.
  for (const fs::path& path : {dir / "missing", dir / "f", dir / "link"}) {
    auto watched = (*notifier)->watch(path);
    ASSERT_FALSE(watched.has_value()) << path;
    EXPECT_EQ(watched.error().kind, WatchErrorKind::Gone) << path;
  }
  // watch_root leaves out IN_DONT_FOLLOW, so the same link is accepted as a root.
  EXPECT_TRUE((*notifier)->watch_root(dir / "link", false).has_value());
}

TEST(Inotify, ARootThatIsALinkIsWatchedUnderItsOwnName) {
  test::TempDir dir("linked");
  fs::create_directories(dir / "real/a");
  fs::create_directory_symlink(dir / "real", dir / "root");
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = create_watcher(dir / "root", {}, sender);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  Inbox inbox(std::move(receiver));
  write(dir / "root/top.jpg", "x");
  write(dir / "root/a/inner.jpg", "x");
  EXPECT_TRUE(inbox.saw(dir / "root/top.jpg"));
  EXPECT_TRUE(inbox.saw(dir / "root/a/inner.jpg"));

  // The link switched to a new release: the old one's watches go.
  fs::create_directories(dir / "next/b");
  // Removes the link only; real and its files stay, and writing to them below must go unreported.
  fs::remove(dir / "root");
  fs::create_directory_symlink(dir / "next", dir / "root");
  add_root_watches(*watcher, dir / "root", sender, {});
  EXPECT_EQ(test::inotify_watches(), 2u);  // next, next/b
  inbox.clear();
  write(dir / "real/a/old.jpg", "x");
  write(dir / "next/b/new.jpg", "x");
  EXPECT_TRUE(inbox.saw(dir / "root/b/new.jpg"));
  inbox.settle(150ms);
  EXPECT_EQ(inbox.changed(), std::set<fs::path>{dir / "root/b/new.jpg"});
}

}  // namespace
}  // namespace tess
