/*
 * Checks the way from a notifier's event to the watch loop without real inotify watches. Events go
 * through notification_handler into a channel as WatchMessages, and handle_watch_message turns
 * those into a WatchLoop's pending paths, trigger and failure count; the tests enter at any of
 * these points and look at what comes out next. Watchers are created over a fake notifier that
 * records the watches it is asked for and can be told to fail, while the directories walked are
 * real temporary ones. The loop is given made-up times, so only the channel tests depend on a
 * running clock. Windows change records are built byte by byte, so their decoding is tested on
 * every platform.
 */
#include "watch/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/log/events.h"
#include "core/testing/temp_dir.h"
#include "watch/testing/fake_notifier.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A logger that keeps its lines, in text (messages) or JSON (fields).
struct Log {
  explicit Log(LogFormat format)
      : logger("watch", format, LogLevel::Debug, MemorySink{lines}, system_clock()) {}
  // Must stay declared before `logger`: members are initialised in this order, and the logger's
  // sink is built from this pointer.
  std::shared_ptr<MemoryLines> lines = std::make_shared<MemoryLines>();
  Logger logger;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // "<time> <LEVEL> <event padded> <message>"
    for (const std::string& line : lines->lines()) {
      // Finds the event name by its "watch." prefix, then the space that ends it, then the first
      // character after the padding. In "T WARN watch.x   lost" the name starts at 7, the space
      // after it is at 14 and the message at 17. A line whose event does not begin with "watch."
      // would be cut in the wrong place.
      const size_t after_name = line.find(" ", line.find(" watch.") + 1);
      out.push_back(line.substr(line.find_first_not_of(' ', after_name)));
    }
    return out;
  }
  std::vector<nlohmann::json> objects() const {
    std::vector<nlohmann::json> out;
    // A line that is not valid JSON throws here and fails the test.
    for (const std::string& line : lines->lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

WatchMessage changed(fs::path path) { return {WatchMessage::Changed{std::move(path)}}; }
WatchMessage lost(std::string reason) { return {WatchMessage::Lost{std::move(reason)}}; }
// `limit` says that the system ran out of watches; the log message then gets the hint about
// raising the limit.
WatchMessage failed(fs::path dir, std::string error, bool limit) {
  return {WatchMessage::WatchFailed{std::move(dir), std::move(error), limit}};
}

// Times are counted from the clock's zero, so a test can state exactly which instant a path must
// carry.
Instant at(int seconds) { return Instant{} + std::chrono::seconds(seconds); }

WatchLoop loop_for_site() {
  WatchLoop loop;
  loop.excluded = {"/site/tessaline", "/var/lib/site/state", "/data/cache"};
  return loop;
}

TEST(HandleWatchMessage, EveryChangeRestartsThePathsQuietTime) {
  Log log(LogFormat::Text);
  WatchLoop loop = loop_for_site();
  handle_watch_message(loop, changed("/site/a.jpg"), at(1), log.logger);
  handle_watch_message(loop, changed("/site/b.jpg"), at(2), log.logger);
  handle_watch_message(loop, changed("/site/a.jpg"), at(3), log.logger);
  EXPECT_EQ(loop.pending.size(), 2u);
  // The change at 3 replaced the one at 1 instead of adding an entry, while b.jpg keeps its own
  // time of 2.
  EXPECT_EQ(loop.pending.at("/site/a.jpg"), at(3));
  EXPECT_EQ(loop.pending.at("/site/b.jpg"), at(2));
  // Plain changes only wait in `pending`: they ask for no inventory and write no log line.
  EXPECT_FALSE(loop.trigger);
  EXPECT_THAT(log.lines->lines(), IsEmpty());
}

TEST(HandleWatchMessage, PathsUnderAnExcludedDirectoryAreDropped) {
  Log log(LogFormat::Text);
  WatchLoop loop = loop_for_site();
  // The excluded directory itself is dropped as well as what lies below it, at any depth and also
  // outside of /site.
  for (const char* path : {"/site/tessaline", "/site/tessaline/a.jpg.webp", "/var/lib/site/state/x",
                           "/data/cache/b/c.png.avif"}) {
    handle_watch_message(loop, changed(path), at(1), log.logger);
  }
  EXPECT_THAT(loop.pending, IsEmpty());
  // Only whole components count: a sibling whose name begins alike is kept.
  handle_watch_message(loop, changed("/site/tessaline-old/a.jpg"), at(1), log.logger);
  handle_watch_message(loop, changed("/site/a.jpg"), at(1), log.logger);
  EXPECT_EQ(loop.pending.size(), 2u);
}

TEST(HandleWatchMessage, LostNotificationsAskForOneInventoryAndEachIsLogged) {
  Log text(LogFormat::Text);
  Log json(LogFormat::Json);
  // Each logger gets a loop of its own, so the second run does not start with a trigger already
  // set.
  for (Log* log : {&text, &json}) {
    WatchLoop loop = loop_for_site();
    handle_watch_message(loop, lost("queue overflow"), at(1), log->logger);
    handle_watch_message(loop, lost("read failed"), at(2), log->logger);
    // The second loss finds the trigger set and leaves it; only the log line is repeated.
    EXPECT_EQ(loop.trigger, "overflow");
  }
  EXPECT_THAT(
      text.messages(),
      ElementsAre("change notifications were lost (queue overflow); running an inventory now",
                  "change notifications were lost (read failed); running an inventory now"));
  const auto objects = json.objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["event"], events::kWatchOverflow.name);
  EXPECT_EQ(objects[0]["level"], "warn");
  EXPECT_EQ(objects[0]["error"], "queue overflow");
}

TEST(HandleWatchMessage, AnInventoryAlreadyAskedForKeepsItsTrigger) {
  Log log(LogFormat::Text);
  WatchLoop loop = loop_for_site();
  loop.trigger = "burst";
  handle_watch_message(loop, lost("x"), at(1), log.logger);
  // The first reason for an inventory wins, as one run covers both. The loss is still logged,
  // hence the one line below.
  EXPECT_EQ(loop.trigger, "burst");
  EXPECT_EQ(log.lines->lines().size(), 1u);
}

TEST(HandleWatchMessage, ADirectoryThatFailsAgainIsCountedOnce) {
  // Every inventory watches the whole tree again, and the same directory
  // fails each time.
  Log text(LogFormat::Text);
  WatchLoop loop = loop_for_site();
  for (int i = 1; i <= 12; ++i) {
    // The failures come 61 seconds apart, from 61 to 732, and still count as one: the directory is
    // remembered, not the time of its failure.
    handle_watch_message(loop, failed("/site/locked", "Permission denied", false), at(61 * i), text.logger);
  }
  EXPECT_EQ(loop.watch_failures, 1u);
  EXPECT_EQ(text.messages(),
            std::vector<std::string>{"cannot watch /site/locked (Permission denied); the inventories cover it"});
}

TEST(ForgetGoneUnwatched, OnlyTheUnwatchableDirectoriesThatStillExistAreKept) {
  Log text(LogFormat::Text);
  test::TempDir dir("unwatched");
  WatchLoop loop = loop_for_site();
  for (const char* name : {"kept", "gone", "file"}) {
    if (std::string_view(name) != "file") fs::create_directory(dir / name);
    // All three enter `unwatched`, so the failure count is 3 before anything is forgotten.
    handle_watch_message(loop, failed(dir / name, "Permission denied", false), at(1), text.logger);
  }
  fs::remove(dir / "gone");
  test::write_file(dir / "file", "no directory any more");
  // "gone" no longer exists and "file" is now a regular file, so both are forgotten; existing is
  // not enough, it must be a directory.
  forget_gone_unwatched(loop);
  EXPECT_THAT(loop.unwatched, ElementsAre(dir / "kept"));
  // One still there is not counted again; one made again is a new failure.
  handle_watch_message(loop, failed(dir / "kept", "Permission denied", false), at(2), text.logger);
  // watch_failures only grows: forgetting a directory takes nothing off it, and "kept" is still
  // remembered, so it stays 3.
  EXPECT_EQ(loop.watch_failures, 3u);
  handle_watch_message(loop, failed(dir / "gone", "Permission denied", false), at(2), text.logger);
  // "gone" was forgotten, so its failure counts as new and makes 4.
  EXPECT_EQ(loop.watch_failures, 4u);
}

TEST(HandleWatchMessage, TenUnwatchableDirectoriesAreLoggedThenOneSummary) {
  Log text(LogFormat::Text);
  Log json(LogFormat::Json);
  for (Log* log : {&text, &json}) {
    WatchLoop loop = loop_for_site();
    for (int i = 1; i <= 12; ++i) {
      // One failure of another kind among the rest shows that both kinds share the same ten log
      // lines, and that the hint depends on each failure, not on the first.
      const bool limit = i != 2;  // the second fails for want of permission
      handle_watch_message(loop,
                           failed("/site/d" + std::to_string(i),
                                  limit ? "No space left on device" : "Permission denied", limit),
                           at(i), log->logger);
    }
    EXPECT_EQ(loop.watch_failures, 12u);
    // A directory that cannot be watched does not ask for an inventory at once, unlike lost
    // notifications.
    EXPECT_FALSE(loop.trigger);
    log->logger.flush_log(true);
  }
  const auto messages = text.messages();
  // Twelve failures give ten lines of their own, a summary at the eleventh and nothing at the
  // twelfth: 11 lines, though all 12 are counted.
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages[0],
            "cannot watch /site/d1 (No space left on device); the inventories cover it "
            "(Linux: raise fs.inotify.max_user_watches)");
  EXPECT_EQ(messages[1], "cannot watch /site/d2 (Permission denied); the inventories cover it");
  EXPECT_EQ(messages[9],
            "cannot watch /site/d10 (No space left on device); the inventories cover it "
            "(Linux: raise fs.inotify.max_user_watches)");
  EXPECT_EQ(messages[10], "more directories cannot be watched; not logging each");

  const auto objects = json.objects();
  ASSERT_EQ(objects.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(objects[i]["event"], events::kWatchLimit.name);
    EXPECT_EQ(objects[i]["dir"], "/site/d" + std::to_string(i + 1));
  }
  EXPECT_EQ(objects[1]["error"], "Permission denied");
  EXPECT_EQ(objects[10]["event"], events::kWatchLimit.name);
  // The summary carries the same event name as the single failures, so the absence of `dir` and
  // `error` is what tells it apart.
  EXPECT_FALSE(objects[10].contains("dir"));
  EXPECT_FALSE(objects[10].contains("error"));
}

TEST(NotificationHandler, TurnsEventsIntoMessages) {
  auto [sender, receiver] = make_channel<WatchMessage>();
  const auto event = [](EventKind kind, std::vector<fs::path> paths,
                        AccessKind access = AccessKind::Other) {
    NotifyEvent e;
    e.kind = kind;
    e.access = access;
    e.paths = std::move(paths);
    return NotifyOutcome(std::move(e));
  };
  // The event keeps its path on purpose: with needs_rescan set it must become one Lost and no
  // Changed, so a.jpg is expected only once below, from the rename.
  NotifyEvent rescan = *event(EventKind::Modify, {"/site/a.jpg"});
  rescan.needs_rescan = true;

  // One event with two paths becomes two messages, in the order of the paths.
  notification_handler(sender, event(EventKind::Rename, {"/site/a.jpg", "/site/b.jpg"}));
  // Opening, reading and closing after reading change nothing and are dropped. Of the Access
  // events here only CloseWrite is sent.
  notification_handler(sender, event(EventKind::Access, {"/site/c.jpg"}, AccessKind::Read));
  notification_handler(sender, event(EventKind::Access, {"/site/c.jpg"}, AccessKind::Open));
  notification_handler(sender, event(EventKind::Access, {"/site/c.jpg"}, AccessKind::CloseRead));
  notification_handler(sender, event(EventKind::Access, {"/site/d.jpg"}, AccessKind::CloseWrite));
  notification_handler(sender, std::move(rescan));
  notification_handler(sender, std::unexpected(std::string("the queue broke")));
  // A kind that is not known in detail still counts as a change; dropping it could miss one.
  notification_handler(sender, event(EventKind::Other, {"/site/e"}));

  std::vector<std::string> seen;
  for (const WatchMessage& message : receiver.drain()) {
    if (const auto* c = std::get_if<WatchMessage::Changed>(&message.value)) {
      seen.push_back("changed " + c->path.string());
    } else if (const auto* l = std::get_if<WatchMessage::Lost>(&message.value)) {
      seen.push_back("lost " + l->reason);
    }
  }
  EXPECT_THAT(seen, ElementsAre("changed /site/a.jpg", "changed /site/b.jpg", "changed /site/d.jpg",
                                "lost the system reported lost notifications",
                                "lost the queue broke", "changed /site/e"));
}

// The image filter of a site at /site, its cache at /site/tessaline.
const ChangeFilter& site_filter() {
  // Built at the first call and kept until the program ends, so the pointer that tests hand to
  // notification_handler stays valid.
  static const ChangeFilter filter = [] {
    Config config;
    config.root = "/site";
    config.cache_dir = "/site/tessaline";
    config.state_dir = "/var/lib/site/state";
    return ChangeFilter{config.root, build_source_filter(config)};
  }();
  return filter;
}

NotifyOutcome modified(fs::path path, bool files) {
  NotifyEvent event;
  event.kind = EventKind::Modify;
  // True means that the path is known to name no directory; only then may the filter judge it by
  // its name.
  event.files = files;
  event.paths = {std::move(path)};
  return event;
}

// WatchFailed messages are skipped, so a result says nothing about them.
std::vector<std::string> described(std::deque<WatchMessage> messages) {
  std::vector<std::string> out;
  for (const WatchMessage& message : messages) {
    if (const auto* c = std::get_if<WatchMessage::Changed>(&message.value)) {
      out.push_back("changed " + c->path.string());
    } else if (const auto* l = std::get_if<WatchMessage::Lost>(&message.value)) {
      out.push_back("lost " + l->reason);
    }
  }
  return out;
}

TEST(NotificationHandler, LeavesOutTheChangesOfFilesThatTheImageFilterRefuses) {
  // The refused files are those with another extension or none, a dot name, and those inside the
  // cache or outside of root; the extension's case does not matter. The last two rows repeat
  // refused names with `files` false: a directory may be called anything, so these must be sent.
  const struct {
    const char* path;
    bool files;  // known to name no directory
    bool sent;
  } cases[] = {
      {"/site/a.jpg", true, true},
      {"/site/deep/b.PNG", true, true},
      {"/site/access.log", true, false},
      {"/site/README", true, false},
      {"/site/.a.jpg", true, false},
      {"/site/tessaline/a.jpg.webp", true, false},
      {"/site/tessaline/a.jpg", true, false},
      {"/elsewhere/a.jpg", true, false},
      {"/site/album.log", false, true},  // a directory, or not known to be a file
      {"/site/access.log", false, true},
  };
  for (const auto& c : cases) {
    // A new channel for each case, so that no path left waiting can merge with the next one.
    auto [sender, receiver] = make_watch_channel();
    notification_handler(sender, modified(c.path, c.files), &site_filter());
    EXPECT_EQ(receiver.drain().size(), c.sent ? 1u : 0u) << c.path << " " << c.files;
    // Without a filter every change is sent.
    notification_handler(sender, modified(c.path, c.files));
    // The drain above emptied the channel, so this counts the second notification alone. Were the
    // first still waiting, the two would have merged and the count would prove nothing.
    EXPECT_EQ(receiver.drain().size(), 1u) << c.path;
  }
}

TEST(WatchChannel, AFloodWhileNothingReceivesLeavesEachPathThatCanMatterWaitingOnce) {
  auto [sender, receiver] = make_watch_channel();
  for (int i = 0; i < 200'000; ++i) {
    notification_handler(sender, modified("/site/access.log", true), &site_filter());
    // True 200 times, so each of the three paths below is sent 200 times and must merge into one.
    // The 200,000 changes of access.log are refused before they reach the channel.
    if (i % 1000 == 0) {
      notification_handler(sender, modified("/site/a.jpg", true), &site_filter());
      notification_handler(sender, modified("/site/album.log", false), &site_filter());
      sender.send(changed("/site/notes.txt"));  // sent past any filter
    }
  }
  // The order is that of the first sends; a merged change does not move its path to the back.
  EXPECT_THAT(described(receiver.drain()),
              ElementsAre("changed /site/a.jpg", "changed /site/album.log",
                          "changed /site/notes.txt"));
  // Once taken, a path waits again.
  notification_handler(sender, modified("/site/a.jpg", true), &site_filter());
  // Merging only looks at what still waits. If a path taken earlier were remembered, its next
  // change would be lost without a trace.
  EXPECT_THAT(described(receiver.drain()), ElementsAre("changed /site/a.jpg"));
}

TEST(WatchChannel, PastTheBoundOneLostWaitsBehindTheChangesAndAsksForOneInventory) {
  auto [sender, receiver] = make_watch_channel();
  // The Lost that came past the bound is dropped with the changes and counted.
  const std::string reason =
      "4096 changes waited for the loop; notifications dropped past them: 8193";
  // Sends 3 * 4096 = 12288 different paths. The first 4096 wait and 8192 are dropped; the Lost
  // after them is dropped too, which makes the 8193 in `reason`.
  const auto flood = [&sender] {
    for (size_t i = 0; i < 3 * kWaitingChanges; ++i) {
      // send() is true even for a change dropped past the bound. False is kept for a receiver that
      // is gone.
      EXPECT_TRUE(sender.send(changed("/site/f" + std::to_string(i) + ".jpg")));
    }
    sender.send(lost("the queue broke"));
  };
  flood();
  std::vector<std::string> waiting = described(receiver.drain());
  ASSERT_EQ(waiting.size(), kWaitingChanges + 1);
  // The oldest changes are kept and the newest dropped: f4095 is the last of the first 4096.
  EXPECT_EQ(waiting[kWaitingChanges - 1], "changed /site/f4095.jpg");
  EXPECT_EQ(waiting.back(), "lost " + reason);

  // Taken one by one, the overflow comes once after the changes; a change of
  // a waiting path still merges meanwhile.
  flood();
  // f0.jpg is among the waiting paths, so this merges even though the channel is full. It must not
  // raise the count of 8193, which the log line below checks.
  sender.send(changed("/site/f0.jpg"));
  Log log(LogFormat::Text);
  WatchLoop loop = loop_for_site();
  size_t count = 0;
  while (std::optional<WatchMessage> message = receiver.try_receive()) {
    handle_watch_message(loop, *message, at(1), log.logger);
    ++count;
  }
  // The overflow is handed over as one extra message after the 4096 changes, not once for each
  // dropped one.
  EXPECT_EQ(count, kWaitingChanges + 1);
  EXPECT_EQ(loop.pending.size(), kWaitingChanges);
  EXPECT_EQ(loop.trigger, "overflow");
  EXPECT_THAT(log.messages(), ElementsAre("change notifications were lost (" + reason +
                                          "); running an inventory now"));
}

TEST(WatchChannel, TheLoopsOwnWatchFailuresNeverCountAgainstTheBound) {
  const struct {
    bool failures_first;
    bool one_by_one;  // taken with try_receive, else drained
  } cases[] = {{true, false}, {false, true}};
  // Failures are sent before the changes in one case and after them in the other. If they took up
  // the bound, 5000 of them would leave no room for the 4096 changes; if they were subject to it,
  // they would be dropped once it was full.
  for (const auto& c : cases) {
    auto [sender, receiver] = make_watch_channel();
    const auto send_changes = [&sender] {
      for (size_t i = 0; i < kWaitingChanges; ++i) {
        sender.send(changed("/site/f" + std::to_string(i) + ".jpg"));
      }
    };
    const auto send_failures = [&sender] {
      for (int i = 0; i < 5000; ++i) {
        sender.send(failed("/site/d" + std::to_string(i), "Permission denied", false));
      }
    };
    if (c.failures_first) send_failures();
    send_changes();
    if (!c.failures_first) send_failures();

    Log log(LogFormat::Text);
    WatchLoop loop = loop_for_site();
    std::deque<WatchMessage> taken;
    if (c.one_by_one) {
      while (std::optional<WatchMessage> message = receiver.try_receive()) {
        taken.push_back(std::move(*message));
      }
    } else {
      taken = receiver.drain();
    }
    for (const WatchMessage& message : taken) {
      handle_watch_message(loop, message, at(1), log.logger);
    }
    // All 4096 + 5000 = 9096 messages arrive, so neither kind pushed out the other.
    EXPECT_EQ(taken.size(), kWaitingChanges + 5000) << c.failures_first;
    // Every directory has a different name, so each one counts, although only the first ten get a
    // log line of their own.
    EXPECT_EQ(loop.watch_failures, 5000u);
    EXPECT_EQ(loop.pending.size(), kWaitingChanges);
    // A trigger would mean that a Lost had been among the messages.
    EXPECT_FALSE(loop.trigger) << c.failures_first;

    // Once taken, the bound is free again for as many changes, and only the
    // change past it is lost.
    send_changes();
    sender.send(changed("/site/one-too-many.jpg"));
    const std::vector<std::string> waiting = described(receiver.drain());
    ASSERT_EQ(waiting.size(), kWaitingChanges + 1);
    // The count starts at 1: nothing is carried over from the first round, and taking the messages
    // gave back the whole bound, with try_receive as with drain.
    EXPECT_EQ(waiting.back(),
              "lost 4096 changes waited for the loop; notifications dropped past them: 1");
  }
}

TEST(Channel, SendsAfterTheReceiverIsGoneAreDropped) {
  auto [sender, receiver] = make_channel<WatchMessage>();
  EXPECT_TRUE(sender.send(changed("/a")));
  // A wait of 0 ms still hands over what is already there; it only does not wait for more.
  EXPECT_TRUE(receiver.receive_for(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(receiver.try_receive().has_value());
  { WatchReceiver gone = std::move(receiver); }
  // The receiver was moved into a local that has just been destroyed, so the sender sees that
  // nobody can take the message and reports it.
  EXPECT_FALSE(sender.send(changed("/b")));
}

TEST(Channel, AWaitingReceiverWakesForASendFromAnotherThread) {
  auto [sender, receiver] = make_channel<WatchMessage>();
  // The thread holds its own copy of the sender. It may send before or after the wait below
  // begins; the message must arrive either way.
  std::thread producer([sender] { sender.send(changed("/a")); });
  const auto got = receiver.receive_for(std::chrono::seconds(10));
  // Joined before the ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // was not joined ends the program.
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<WatchMessage::Changed>(got->value).path, "/a");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_for(std::chrono::milliseconds(30)).has_value());
  // An empty channel waits out the full time rather than returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Channel, AWakeEndsTheReceiversWaitAtOnceWithNothing) {
  auto [sender, receiver] = make_channel<WatchMessage>();
  std::thread waker([sender] {
    // Gives the receiver time to begin its wait. If it is slower than that the test still holds,
    // because a wake sent before the wait is kept for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_for(std::chrono::seconds(30)).has_value());
  // The bound lies far from the 30 second timeout, so a slow machine passes but a wait that ran
  // out does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  waker.join();
  // A wake before the wait ends the next one; what waits is still handed over.
  sender.wake();
  EXPECT_FALSE(receiver.receive_for(std::chrono::seconds(30)).has_value());
  sender.send(changed("/a"));
  sender.wake();
  // With both a message and a wake waiting the message wins; a wake must not make the receiver
  // come back with nothing.
  EXPECT_TRUE(receiver.receive_for(std::chrono::seconds(30)).has_value());
}

// A site tree: a/b, a/.git/objects, the cache with its own directories, a
// link to a directory, and a file.
struct Tree {
  test::TempDir dir{"notify"};
  fs::path root = dir.path();
  Tree() {
    for (const char* d : {"a/b", "a/.git/objects", "tessaline/a", "c"})
      fs::create_directories(root / d);
    // Following this link would list a and everything below it a second time under another name.
    fs::create_directory_symlink(root / "a", root / "link");
    test::write_file(root / "a" / "x.jpg", "x");
  }
};

// A watcher of the tree, with its cache left out, over the fake notifier.
std::expected<ChangeWatcher, std::string> fake_watcher(const Tree& tree,
                                                       const std::shared_ptr<test::FakeNotifierLog>& log,
                                                       const WatchSender& sender,
                                                       Platform platform = Platform::Linux) {
  // The platform is an argument, so both ways of watching can be tested on whichever system runs
  // the tests.
  return create_watcher(tree.root, {tree.root / "tessaline"}, sender, platform,
                        test::fake_notifier_opener(log));
}

std::vector<std::string> relative(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  // Purely textual, so paths that no longer exist can be converted too. The root itself becomes
  // ".".
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

TEST(WalkDirectories, RealDirectoriesDepthFirstWithoutExcludedOrDotNames) {
  Tree tree;
  const std::vector<fs::path> excluded = {tree.root / "tessaline"};
  std::vector<std::string> found = relative(tree.root, walk_directories(tree.root, excluded));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], ".");
  // The file system gives entries in no fixed order, so all but the root, whose place is checked
  // above, are sorted before comparing.
  std::sort(found.begin() + 1, found.end());
  // Left out are tessaline as excluded, a/.git with everything below it for its dot name, link
  // because it is a symbolic link, and x.jpg as a file.
  EXPECT_THAT(found, ElementsAre(".", "a", "a/b", "c"));
  // A directory comes before the directories below it.
  const auto walked = relative(tree.root, walk_directories(tree.root, excluded));
  EXPECT_LT(std::find(walked.begin(), walked.end(), "a"),
            std::find(walked.begin(), walked.end(), "a/b"));
}

TEST(CreateWatcher, PerDirectoryWatchesEveryDirectoryAndSendsFailures) {
  Tree tree;
  fs::create_directories(tree.root / "d/e");
  auto log = std::make_shared<test::FakeNotifierLog>();
  log->failures[tree.root / "c"] = {WatchErrorKind::Limit, "No space left on device"};
  // Gone means that the directory vanished between the walk and the watch. It must not be sent as
  // a failure, since there is nothing left to watch.
  log->failures[tree.root / "d"] = {WatchErrorKind::Gone, "No such file or directory"};
  // d/e lies below d, which fails as well: a failing parent must not keep the directories below it
  // from being tried.
  log->failures[tree.root / "d/e"] = {WatchErrorKind::Other, "Permission denied"};
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = fake_watcher(tree, log, sender);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  EXPECT_EQ(watcher->mode, WatchMode::PerDirectory);
  EXPECT_EQ(backend_description(*watcher), "inotify, one watch per directory");
  std::vector<fs::path> watched;
  for (const auto& [dir, recursive] : log->watches) {
    EXPECT_FALSE(recursive);
    watched.push_back(dir);
  }
  // root is watched first, and once.
  ASSERT_FALSE(watched.empty());
  EXPECT_EQ(watched[0], tree.root);
  auto names = relative(tree.root, watched);
  std::sort(names.begin(), names.end());
  // The fake records only the watches that succeeded, so c, d and d/e do not show up here.
  EXPECT_THAT(names, ElementsAre(".", "a", "a/b"));

  std::vector<std::string> failures;
  for (const WatchMessage& message : receiver.drain()) {
    // std::get throws for any other kind of message, so this also checks that creating a watcher
    // sends nothing but failures.
    const auto& f = std::get<WatchMessage::WatchFailed>(message.value);
    failures.push_back(f.dir.lexically_relative(tree.root).string() + " " + f.error +
                       (f.limit ? " limit" : ""));
  }
  std::sort(failures.begin(), failures.end());
  EXPECT_THAT(failures, ElementsAre("c No space left on device limit", "d/e Permission denied"));

  // Closing the watcher stops the notifications.
  watcher = std::unexpected(std::string());
  EXPECT_TRUE(log->closed);
}

TEST(CreateWatcher, ARootThatCannotBeWatchedIsTheFailure) {
  Tree tree;
  auto log = std::make_shared<test::FakeNotifierLog>();
  // Without its root there is no watcher at all, so this failure is returned as the error, while a
  // failing directory below root is only sent as a message.
  log->failures[tree.root] = {WatchErrorKind::Limit, "No space left on device"};
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher =
      create_watcher(tree.root, {}, sender, Platform::Linux, test::fake_notifier_opener(log));
  ASSERT_FALSE(watcher.has_value());
  EXPECT_EQ(watcher.error(), "No space left on device");
  // The notifier had already been opened when the root failed, so it has to be closed on this way
  // out too.
  EXPECT_TRUE(log->closed);

  // Here the notifier cannot even be opened, and the opener's own error text comes back unchanged.
  const NotifierOpener refusing =
      [](NotifyCallback) -> std::expected<std::unique_ptr<Notifier>, std::string> {
    return std::unexpected(std::string("Too many open files"));
  };
  auto unopened = create_watcher(tree.root, {}, sender, Platform::Linux, refusing);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error(), "Too many open files");
}

TEST(CreateWatcher, WindowsWatchesRootRecursivelyAndAddsNothingLater) {
  Tree tree;
  auto log = std::make_shared<test::FakeNotifierLog>();
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = fake_watcher(tree, log, sender, Platform::Windows);
  ASSERT_TRUE(watcher.has_value());
  EXPECT_EQ(watcher->mode, WatchMode::Recursive);
  // A single recursive watch cannot leave out a part of the tree, so there is nothing to exclude
  // when watching.
  EXPECT_THAT(watcher->excluded, IsEmpty());
  EXPECT_EQ(backend_description(*watcher), "ReadDirectoryChangesW");
  EXPECT_THAT(log->watches, ElementsAre(Pair(tree.root, true)));
  // The recursive watch already covers a, so the call must add nothing: a second watch would
  // report its changes twice.
  add_directory_watches(*watcher, tree.root / "a", sender, {});
  EXPECT_EQ(log->watches.size(), 1u);

  // Events reach the loop through the handler, excluded paths included: the
  // loop drops those.
  NotifyEvent event;
  event.kind = EventKind::Create;
  event.paths = {tree.root / "tessaline/a.jpg.webp"};
  log->replay(event);
  EXPECT_EQ(receiver.drain().size(), 1u);
}

TEST(AddDirectoryWatches, ARenamedDirectoryIsWatchedWithEverythingBelowIt) {
  Tree tree;
  auto log = std::make_shared<test::FakeNotifierLog>();
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = fake_watcher(tree, log, sender);
  ASSERT_TRUE(watcher.has_value());
  // Forgets the watches made at creation, so that only those added after the rename are compared.
  log->watches.clear();
  fs::rename(tree.root / "a", tree.root / "moved");

  // The move arrives as two changed paths; the loop later handles the new
  // directory by watching it and everything below it.
  NotifyEvent from, to;
  from.kind = to.kind = EventKind::Rename;
  from.paths = {tree.root / "a"};
  to.paths = {tree.root / "moved"};
  log->replay(from);
  log->replay(to);
  WatchLoop loop = loop_for_site();
  Log text(LogFormat::Text);
  for (const WatchMessage& message : receiver.drain()) {
    handle_watch_message(loop, message, at(1), text.logger);
  }
  EXPECT_EQ(loop.pending.size(), 2u);
  add_directory_watches(*watcher, tree.root / "moved", sender, {});
  auto names = relative(tree.root, [&] {
    std::vector<fs::path> dirs;
    for (const auto& [dir, recursive] : log->watches) dirs.push_back(dir);
    return dirs;
  }());
  std::sort(names.begin(), names.end());
  // The directory's own name and b below it are watched; moved/.git is left out, as in the first
  // walk.
  EXPECT_THAT(names, ElementsAre("moved", "moved/b"));
}

TEST(AddRootWatches, WatchesOfDirectoriesThatLeftTheTreeOrFailNowAreRemoved) {
  Tree tree;
  auto log = std::make_shared<test::FakeNotifierLog>();
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = fake_watcher(tree, log, sender);
  ASSERT_TRUE(watcher.has_value());
  test::TempDir outside("outside");
  fs::rename(tree.root / "a", outside / "a");
  // c was watched when the watcher was created and fails only now. It still exists, but its
  // earlier watch has to go like those of the directories that left.
  log->failures[tree.root / "c"] = {WatchErrorKind::Other, "Permission denied"};
  // Root is tried again and succeeds, so its watch is kept; a and a/b are no longer found and c
  // fails, so those three are removed.
  add_root_watches(*watcher, tree.root, sender, {});
  auto removed = relative(tree.root, log->removed);
  std::sort(removed.begin(), removed.end());
  EXPECT_THAT(removed, ElementsAre("a", "a/b", "c"));
  EXPECT_THAT(log->live, ElementsAre(Pair(tree.root, 1)));
  EXPECT_EQ(receiver.drain().size(), 1u);  // c's failure
}

TEST(AddRootWatches, ADirectoryKnownToBeUnwatchableIsTriedAgainButNotReportedAgain) {
  Tree tree;
  auto log = std::make_shared<test::FakeNotifierLog>();
  auto [sender, receiver] = make_channel<WatchMessage>();
  auto watcher = fake_watcher(tree, log, sender);
  ASSERT_TRUE(watcher.has_value());
  log->failures[tree.root / "c"] = {WatchErrorKind::Other, "Permission denied"};
  log->failures[tree.root / "a/b"] = {WatchErrorKind::Limit, "No space left on device"};
  // Stands for the directories that the loop has already counted as unwatchable. It silences their
  // reports and does not keep them from being tried.
  const PathSet known = {tree.root / "c"};
  add_root_watches(*watcher, tree.root, sender, known);
  std::vector<fs::path> reported;
  for (const WatchMessage& message : receiver.drain()) {
    reported.push_back(std::get<WatchMessage::WatchFailed>(message.value).dir);
  }
  EXPECT_THAT(reported, ElementsAre(tree.root / "a/b"));

  // Once it can be watched, it is.
  log->failures.erase(tree.root / "c");
  add_root_watches(*watcher, tree.root, sender, known);
  // `known` still names c in this call, which shows that the list does not stop a watch that has
  // become possible.
  EXPECT_TRUE(log->live.contains(tree.root / "c"));
  EXPECT_EQ(receiver.drain().size(), 1u);  // a/b, not known to this call
}

// Windows change records as the system lays them out.
std::vector<std::byte> record(uint32_t next, uint32_t action, std::u16string_view name) {
  std::vector<std::byte> out;
  // Writes a number as four bytes with the lowest first, as Windows does: 28 becomes 28, 0, 0, 0.
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
  };
  put(next);
  put(action);
  // The length is in bytes, two for each UTF-16 unit. The 7 characters of a\b.jpg give 14, which
  // with the 12 bytes of the three numbers makes 26, and the padding below brings that to 28 so
  // that a following record starts at a multiple of 4.
  put(static_cast<uint32_t>(name.size() * 2));
  for (char16_t c : name) {
    out.push_back(static_cast<std::byte>(c & 0xFF));
    out.push_back(static_cast<std::byte>(c >> 8));
  }
  while (out.size() % 4 != 0) out.push_back(std::byte{0});
  return out;
}

TEST(DecodeDirectoryChanges, RecordsBecomeEventsBelowRoot) {
  std::vector<std::byte> buffer = record(0, 1, u"a\\b.jpg");
  const auto first_size = static_cast<uint32_t>(buffer.size());
  // Makes the first record point to the second. `next` counts from the start of its own record, so
  // it is the padded size of 28, which fits in the lowest byte; the other three are already 0. The
  // second record keeps its 0, which ends the chain.
  buffer[0] = static_cast<std::byte>(first_size);
  const std::vector<std::byte> second = record(0, 4, u"\u00e9t\u00e9.png");
  buffer.insert(buffer.end(), second.begin(), second.end());
  const std::vector<NotifyOutcome> events = decode_directory_changes("/site", 0, buffer);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].has_value());
  EXPECT_EQ(events[0]->kind, EventKind::Create);
  // The backslash in the record has become a path separator, so the name is a file b.jpg in the
  // directory a, on every platform.
  EXPECT_THAT(events[0]->paths, ElementsAre(fs::path("/site/a/b.jpg")));
  ASSERT_TRUE(events[1].has_value());
  EXPECT_EQ(events[1]->kind, EventKind::Rename);
  // Names arrive as UTF-16, so a letter outside of ASCII checks that they are converted and not
  // just cut down to bytes.
  EXPECT_THAT(events[1]->paths, ElementsAre(fs::path("/site/\u00e9t\u00e9.png")));
}

TEST(DecodeDirectoryChanges, OverflowAsksForARescanAndBrokenRecordsAreErrors) {
  const auto rescan = [](const std::vector<NotifyOutcome>& events) {
    return events.size() == 1 && events[0].has_value() && events[0]->needs_rescan;
  };
  // A successful read with no bytes is how Windows says that more changed than the buffer could
  // hold. The names are lost, so only a rescan helps.
  EXPECT_TRUE(rescan(decode_directory_changes("/site", 0, {})));
  // This error code means the same as the empty buffer and is not treated as a failure.
  EXPECT_TRUE(rescan(decode_directory_changes("/site", 1022, {})));
  const auto failed = decode_directory_changes("/site", 5, {});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error(), "the notifier failed (system error 5)");

  std::vector<std::byte> truncated = record(0, 3, u"abc.jpg");
  // Leaves the 12 bytes of numbers and 4 of the name, while the length still says 14. The decoder
  // must compare the length with what is left instead of reading past the end.
  truncated.resize(16);
  const auto broken = decode_directory_changes("/site", 0, truncated);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_FALSE(broken[0].has_value());

  // The record itself is whole, 24 bytes with its padding, but its `next` of 4096 points far
  // behind the buffer.
  std::vector<std::byte> runaway = record(4096, 2, u"x.gif");
  const auto past_end = decode_directory_changes("/site", 0, runaway);
  // What was decoded before the broken link is kept: first the removal, then an error in place of
  // the records that cannot be reached.
  ASSERT_EQ(past_end.size(), 2u);
  EXPECT_EQ(past_end[0]->kind, EventKind::Remove);
  EXPECT_FALSE(past_end[1].has_value());
}

}  // namespace
}  // namespace tess
