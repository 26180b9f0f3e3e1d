/*
 * Exercises the lock file from its text format through judgement, acquisition, heartbeat and
 * release. Most tests plant a file with chosen text and modification time, then act as an invented
 * host, so staleness follows from fixed numbers instead of waiting. Heartbeat tests call
 * refresh_held_locks directly, although an acquisition also starts the real thread in the test
 * process. The last test forks real processes that compete for one file.
 */
#include "core/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/no_file_growth.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Sets the modification time to the nanosecond and leaves the access time alone. A failed
// assertion here ends only this helper, not the calling test.
void set_mtime(const fs::path& path, TimePoint mtime) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(nanos / 1000000000), nanos % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Stands in for the running system: pids 4242 (this process) and 77 are alive on "web1", and any
// other pid, such as the 9 used below, is dead.
class FakeHost final : public LockHost {
 public:
  std::string host = "web1";
  uint32_t pid = 4242;
  std::vector<uint32_t> alive = {4242, 77};
  std::string host_name() const override { return host; }
  uint32_t process_id() const override { return pid; }
  bool is_process_alive(uint32_t p) const override {
    return std::ranges::find(alive, p) != alive.end();
  }
};

class LockTest : public ::testing::Test {
 protected:
  // The time is set after the write, because writing sets the modification time to the present.
  void write_lock(const std::string& text, TimePoint mtime) const {
    test::write_file(lock_, text);
    set_mtime(lock_, mtime);
  }

  test::TempDir dir_{"lock"};
  const fs::path lock_ = dir_ / "worker.lock";
  FakeHost host_;
};

TEST_F(LockTest, LockFileText) {
  LockHolder holder{42, "web1", "1700000000000000000-3", std::nullopt};
  EXPECT_EQ(lock_file_text(holder), "pid=42\nhost=web1\ntoken=1700000000000000000-3\n");
  holder.path = "/srv/www";
  EXPECT_EQ(lock_file_text(holder), "pid=42\nhost=web1\ntoken=1700000000000000000-3\npath=/srv/www\n");
}

// Each text isolates one parsing rule: line endings and trimming, a pid that is no number, the
// 32-bit limit (4294967295 fits, one more gives 0), exact key case with the last duplicate
// winning, and the untrimmed path.
TEST_F(LockTest, ParseLockHolder) {
  struct Case {
    std::string text;
    LockHolder expected;
  };
  const std::vector<Case> cases = {
      {"pid=+42\r\nhost= web1 \r\ntoken=t\r\n", {42, "web1", "t", std::nullopt}},
      {"pid=-1\n", {0, "", "", std::nullopt}},
      {"pid=\n", {0, "", "", std::nullopt}},
      {"pid=+\n", {0, "", "", std::nullopt}},
      {"pid=4294967296\n", {0, "", "", std::nullopt}},
      {"pid=4294967295", {4294967295u, "", "", std::nullopt}},
      {"PID=42\nhost=a\nhost=b\n", {0, "b", "", std::nullopt}},
      {"path= /x \nnoise\n", {0, "", "", " /x "}},
      {"", {0, "", "", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lock_holder(c.text), c.expected) << c.text;
}

TEST_F(LockTest, ReadLockHolder) {
  EXPECT_FALSE(read_lock_holder(lock_));
  // The byte 0xff never occurs in UTF-8, so the whole file counts as unreadable, not just its pid.
  write_lock("pid=\xff\n", std::chrono::system_clock::now());
  EXPECT_FALSE(read_lock_holder(lock_));  // not UTF-8
  write_lock("pid=7\nhost=h\n", std::chrono::system_clock::now());
  EXPECT_EQ(read_lock_holder(lock_), (LockHolder{7, "h", "", std::nullopt}));
}

TEST_F(LockTest, DescribeLockHolder) {
  EXPECT_EQ(describe_lock_holder(LockHolder{42, "web1", "t", std::nullopt}), "pid 42 on web1");
  EXPECT_EQ(describe_lock_holder(LockHolder{}), "an unknown process");
}

// Covers both sides of the 300 s limit and each process check. The rows aged 1 s can only become
// stale through their pid; the rows on "web2" only through their age, since pid 9 is not looked up
// for another host.
TEST_F(LockTest, StalenessRules) {
  const TimePoint now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string text;
    // Subtracted from `now` to date the file, so -400 puts it 400 s ahead.
    seconds age;  // negative: dated in the future
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"live other host", "pid=9\nhost=web2\ntoken=a\n", seconds(299), std::nullopt},
      {"old other host", "pid=9\nhost=web2\ntoken=a\n", seconds(300),
       "not refreshed for 300s (held by pid 9 on web2)"},
      {"older", "pid=9\nhost=web2\ntoken=a\n", seconds(310),
       "not refreshed for 310s (held by pid 9 on web2)"},
      {"future", "pid=9\nhost=web2\ntoken=a\n", seconds(-400),
       "refreshed 400s in the future: the clock was set back (held by pid 9 on web2)"},
      {"near future", "pid=9\nhost=web2\ntoken=a\n", seconds(-299), std::nullopt},
      {"dead pid", "pid=9\nhost=web1\ntoken=a\n", seconds(1), "process 9 no longer exists"},
      {"live pid", "pid=77\nhost=web1\ntoken=a\n", seconds(1), std::nullopt},
      {"empty file", "", seconds(299), std::nullopt},
      {"old empty file", "", seconds(300),
       "not refreshed for 300s (held by an unknown process)"},
      {"same pid, not held", "pid=4242\nhost=web1\ntoken=old\n", seconds(1),
       "process 4242 is this process, which does not hold the lock"},
  };
  for (const Case& c : cases) {
    // Dated from the same `now` that is passed to the judgement, so the seconds in the expected
    // reasons come out exactly, however long the test takes.
    write_lock(c.text, now - c.age);
    const LockHolder holder = *read_lock_holder(lock_);
    EXPECT_EQ(judge_lock_holder_with(lock_, holder, now, host_), c.reason) << c.name;
  }
}

// The inner scope ends the SiteLock, so the checks after it see the effect of its destructor on
// the file and the registry.
TEST_F(LockTest, AcquireWritesHolderAndReleaseRemoves) {
  const TimePoint now = std::chrono::system_clock::now();
  {
    LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
    ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
    const SiteLock& lock = std::get<LockAcquired>(outcome).lock;
    EXPECT_FALSE(lock.taken_over());
    EXPECT_EQ(test::read_file(lock_), lock_file_text(lock.holder()));
    EXPECT_EQ(lock.holder().pid, 4242u);
    EXPECT_EQ(lock.holder().host, "web1");
    EXPECT_TRUE(holds_lock(lock_));
    struct stat info{};
    ASSERT_EQ(::stat(lock_.c_str(), &info), 0);
    // The exact mode shows that the umask of the test process does not narrow it.
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    // Held by this process: a second acquisition sees a live holder.
    LockOutcome again = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
    ASSERT_TRUE(std::holds_alternative<LockHeld>(again));
    EXPECT_EQ(std::get<LockHeld>(again).holder, lock.holder());
  }
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(holds_lock(lock_));
}

// The pid alone does not make a holder ours. The first judgement finds the written token in the
// registry and calls the holder live; the second finds the same pid with a token that is not
// registered and calls it stale, although the lock is still held.
TEST_F(LockTest, OwnPidWithAnotherTokenIsStaleWhileHeld) {
  const TimePoint now = std::chrono::system_clock::now();
  LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
  const LockHolder ours = std::get<LockAcquired>(outcome).lock.holder();
  EXPECT_FALSE(judge_lock_holder_with(lock_, ours, now, host_));
  // The same pid on this host, but a token this process never wrote there.
  write_lock("pid=4242\nhost=web1\ntoken=other\n", now);
  EXPECT_EQ(judge_lock_holder_with(lock_, *read_lock_holder(lock_), now, host_),
            "process 4242 is this process, which does not hold the lock");
}

// Creating the file succeeds but its text cannot be written, so this reaches the cleanup in
// create_lock_file. Each failed check returns its own code: 11 for a wrong outcome, 12 for a wrong
// path, 13 for a file left behind.
TEST_F(LockTest, LockFileWhoseWriteFailedIsRemoved) {
  const int code = test::run_without_file_growth([&] {
    LockOutcome outcome = acquire_lock_file(lock_, std::nullopt, state_dir_options(),
                                            std::chrono::system_clock::now());
    const auto* failed = std::get_if<LockFailed>(&outcome);
    if (failed == nullptr) return 11;
    if (failed->error.path != lock_.string()) return 12;
    return fs::exists(lock_) ? 13 : 0;
  });
  EXPECT_EQ(code, 0);
}

// Only the part from the dash on is compared, because the clock readings would usually differ
// anyway and hide a counter that stands still.
TEST_F(LockTest, TokensDifferByCounter) {
  const TimePoint now = std::chrono::system_clock::now();
  std::string first;
  {
    LockOutcome a = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
    first = std::get<LockAcquired>(a).lock.holder().token;
  }
  LockOutcome b = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  const std::string second = std::get<LockAcquired>(b).lock.holder().token;
  ASSERT_NE(first.find('-'), std::string::npos);
  EXPECT_NE(first.substr(first.find('-')), second.substr(second.find('-')));
}

// The file is dated `now`, so its age cannot be the reason; pid 9 is missing from the fake host's
// live pids.
TEST_F(LockTest, StaleHolderIsTakenOver) {
  const TimePoint now = std::chrono::system_clock::now();
  write_lock("pid=9\nhost=web1\ntoken=dead\n", now);
  LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
  const auto& taken = std::get<LockAcquired>(outcome).lock.taken_over();
  ASSERT_TRUE(taken);
  // taken_over keeps the removed holder as it was read, so it can still be named after its file is
  // gone.
  EXPECT_EQ(taken->first, (LockHolder{9, "web1", "dead", std::nullopt}));
  EXPECT_EQ(taken->second, "process 9 no longer exists");
}

// The readable "pid=9" line is not used either, since one bad byte makes the whole text
// unreadable. At 10 s the file still blocks the acquisition; at 400 s it is past the limit and is
// replaced.
TEST_F(LockTest, DamagedLockFileGoesStaleByItsAge) {
  const TimePoint now = std::chrono::system_clock::now();
  write_lock("pid=9\nhost=\xff\xfe\n", now - seconds(10));
  LockOutcome recent = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockHeld>(recent));
  EXPECT_EQ(describe_lock_holder(std::get<LockHeld>(recent).holder), "an unknown process");

  write_lock("pid=9\nhost=\xff\xfe\n", now - seconds(400));
  LockOutcome old = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(old));
  EXPECT_EQ(std::get<LockAcquired>(old).lock.taken_over()->second,
            "not refreshed for 400s (held by an unknown process)");
}

// Comparing the full text shows that the failed acquisition did not rewrite or replace the file.
TEST_F(LockTest, LiveHolderIsLeftAlone) {
  const TimePoint now = std::chrono::system_clock::now();
  write_lock("pid=77\nhost=web1\ntoken=live\n", now);
  LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockHeld>(outcome));
  EXPECT_EQ(std::get<LockHeld>(outcome).holder.token, "live");
  EXPECT_EQ(test::read_file(lock_), "pid=77\nhost=web1\ntoken=live\n");
}

// The destructor reads the file before deleting it; with "other" in place of its own token it must
// leave it.
TEST_F(LockTest, ReleaseKeepsAnotherHoldersFile) {
  const TimePoint now = std::chrono::system_clock::now();
  {
    LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
    ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
    write_lock("pid=77\nhost=web1\ntoken=other\n", now);  // taken over meanwhile
  }
  EXPECT_EQ(test::read_file(lock_), "pid=77\nhost=web1\ntoken=other\n");
}

// The parent directory does not exist, so open fails with something other than EEXIST, and the
// acquisition gives up at once instead of retrying.
TEST_F(LockTest, CreationFailureIsAnIoError) {
  const fs::path missing = dir_ / "gone" / "worker.lock";
  LockOutcome outcome = acquire_lock_file(missing, std::nullopt, state_dir_options(),
                                          std::chrono::system_clock::now());
  ASSERT_TRUE(std::holds_alternative<LockFailed>(outcome));
  EXPECT_EQ(std::get<LockFailed>(outcome).error.path, missing.string());
}

// Uses the real host. Without the refresh the file would be 350 s old at `now` + 100 s and stale;
// refreshed, it is about 100 s old and live.
TEST_F(LockTest, HeartbeatRefreshesHeldFiles) {
  const TimePoint now = std::chrono::system_clock::now();
  LockOutcome outcome = acquire_lock_file(lock_, std::nullopt, state_dir_options(), now);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
  set_mtime(lock_, now - seconds(250));
  refresh_held_locks();
  const LockHolder holder = *read_lock_holder(lock_);
  EXPECT_FALSE(judge_lock_holder(lock_, holder, now + seconds(100)));
}

TEST_F(LockTest, HeartbeatLeavesAnotherHoldersFileAndMarksTheLockLost) {
  const TimePoint now = std::chrono::system_clock::now();
  LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
  SiteLock& lock = std::get<LockAcquired>(outcome).lock;
  std::vector<LockHolder> reported;
  // The reporter is called from refresh_held_locks or from the heartbeat thread, whichever sees
  // the foreign token first.
  lock.on_lost([&](const LockHolder& holder) { reported.push_back(holder); });

  // Our own file is refreshed.
  set_mtime(lock_, now - seconds(250));
  refresh_held_locks();
  EXPECT_FALSE(stale_by_age(lock_, lock.holder(), now + seconds(100)));
  EXPECT_FALSE(lock.lost());

  // Another process took the lock over after a long pause of ours.
  const std::string other = "pid=77\nhost=web2\ntoken=other\n";
  // Dated 100 s back, so that at `now` + 200 s the file is exactly 300 s old and stale if nobody
  // touched it. A refresh would leave it about 200 s old and live.
  write_lock(other, now - seconds(100));
  refresh_held_locks();
  EXPECT_TRUE(lock.lost());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (LockHolder{77, "web2", "other", std::nullopt}));
  EXPECT_EQ(test::read_file(lock_), other);
  EXPECT_TRUE(stale_by_age(lock_, reported[0], now + seconds(200)));  // not refreshed by us
  // The lost lock stays in the registry until its SiteLock is destroyed, so others working under
  // it can still see the loss.
  ASSERT_TRUE(held_lock_state(lock_));
  EXPECT_TRUE(held_lock_state(lock_)->lost());

  refresh_held_locks();
  EXPECT_EQ(reported.size(), 1u);  // told once
  int late = 0;
  lock.on_lost([&](const LockHolder&) { ++late; });  // set after the loss: told at once
  EXPECT_EQ(late, 1);
}

// Only a file with another non-empty token is a loss. The three texts stop at different points of
// the check: nothing to read, not UTF-8, and readable text without a token.
TEST_F(LockTest, AnUnreadableOrVanishedFileIsNotALoss) {
  const TimePoint now = std::chrono::system_clock::now();
  LockOutcome outcome = acquire_lock_file_with(lock_, std::nullopt, state_dir_options(), now, host_);
  ASSERT_TRUE(std::holds_alternative<LockAcquired>(outcome));
  const SiteLock& lock = std::get<LockAcquired>(outcome).lock;
  for (const std::string& text : {std::string(), std::string("pid=\xff\n"), std::string("noise")}) {
    write_lock(text, now);
    refresh_held_locks();
    EXPECT_FALSE(lock.lost()) << text;
  }
  fs::remove(lock_);
  refresh_held_locks();
  EXPECT_FALSE(lock.lost());
  EXPECT_FALSE(fs::exists(lock_));  // never created by the heartbeat
}

// Six processes start together on one path. Exactly one may win, and the rest must see a live
// holder, not an error.
TEST_F(LockTest, TwoProcessesRaceForOneLock) {
  constexpr int kRacers = 6;
  std::vector<pid_t> children;
  // Nothing is ever written to this pipe. A child's read returns at end of file, once the last
  // copy of the write end is closed, so each child must close its own copy first.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int i = 0; i < kRacers; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);
      LockOutcome outcome = acquire_lock_file(lock_, std::nullopt, state_dir_options(),
                                              std::chrono::system_clock::now());
      // The exit code carries the result to the parent: 0 for the winner, 1 for a lock held by
      // another process, 2 for a failure.
      const bool won = std::holds_alternative<LockAcquired>(outcome);
      // A racer that came late could otherwise find the winner's process gone, judge its file
      // stale and win as well. _exit runs no destructors, so the winner's file is not deleted and
      // the children do not clean up the parent's test directory.
      if (won) {
        // Keep the lock until the others have tried.
        ::usleep(300000);
      }
      ::_exit(won ? 0 : std::holds_alternative<LockHeld>(outcome) ? 1 : 2);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every racer at once
  int winners = 0;
  int held = 0;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code, so it must not be counted as a result.
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status) == 0;
    held += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(winners, 1);
  // Also rules out exit code 2: a child whose acquisition failed would be missing from this count.
  EXPECT_EQ(held, kRacers - 1);
}

}  // namespace
}  // namespace tess
