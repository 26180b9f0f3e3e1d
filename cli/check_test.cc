/*
 * Tests the check items, their printing and the real host. The SiteChecks fixture mixes two
 * sources: files and directories are made on disk in a temporary directory, while access, volume,
 * free space and users come from FakeHost. A test changes loaded_, host_ or the disk and then
 * calls checks(), which builds the items afresh. Items are mostly picked by position, so an item
 * added to or moved in build_site_checks shifts the indexes used here. The last tests use the
 * running system and captured standard output.
 */
#include "cli/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/lock.h"
#include "core/state.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// A system whose answers the test sets: access is granted unless a path is
// listed as refused; every volume is a local "ext4" unless told otherwise.
class FakeHost : public CheckHost {
 public:
  // The match is on the exact path: refusing "www" leaves "www/tessaline" allowed, so a test must
  // list the very directory that the code under test asks about.
  bool can_list(const fs::path& dir) const override { return !unlistable.contains(dir); }
  bool can_write(const fs::path& dir) const override { return !unwritable.contains(dir); }
  bool superuser() const override { return root; }
  std::optional<std::string> creation_refusal(const fs::path& dir) const override {
    auto it = refusals.find(dir);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
  }
  // One kind and one amount of space hold for every path, so a test cannot put the cache and the
  // state on different volumes.
  FileSystemKind filesystem(const fs::path&) const override { return kind; }
  std::optional<uint64_t> free_bytes(const fs::path&) const override { return free; }
  std::expected<UserInfo, std::string> user(const std::string& name) const override {
    auto it = users.find(name);
    // The error text reappears after the user's name in the item, as in "web user nobody-here: no
    // user nobody-here".
    if (it == users.end()) return std::unexpected("no user " + name);
    return it->second;
  }

  std::set<fs::path> unlistable, unwritable;
  bool root = false;
  std::map<fs::path, std::string> refusals;
  FileSystemKind kind{FileSystemCategory::Local, "ext4"};
  // 10 * 2^30 bytes, shown as "10.0 GB" and well above the fixture's min_free. The shift needs the
  // 64-bit type, since the result does not fit an int.
  std::optional<uint64_t> free = uint64_t{10} << 30;
  std::map<std::string, UserInfo> users;
};

struct Printed {
  int code = -1;
  std::string out;
};

// The capture ends before the result is returned, so the caller's assertion messages reach the
// real output. Captures cannot be nested.
Printed print(const std::vector<CheckItem>& items, OutputMode mode = {}) {
  testing::internal::CaptureStdout();
  Printed printed;
  printed.code = print_checks(mode, items);
  printed.out = testing::internal::GetCapturedStdout();
  return printed;
}

// A site with a root directory but no cache, state or settings file yet. Tests add what they need
// before calling checks().
class SiteChecks : public testing::Test {
 protected:
  // Mode 0755 lets other users pass through the temporary directory. The web user test depends on
  // this: it later sets 0700 to get the "cannot enter" message.
  SiteChecks() {
    ::chmod(dir_.path().c_str(), 0755);
    // The cache lies inside the root, and of these paths only the root is created below. Hence
    // cache_dir and state_dir start as missing directories with an existing parent.
    loaded_.config.root = dir_ / "www";
    loaded_.config.cache_dir = dir_ / "www/tessaline";
    loaded_.config.state_dir = dir_ / "state";
    loaded_.config.min_free = 1 << 30;
    loaded_.config_path = dir_ / "watch.toml";
    fs::create_directories(loaded_.config.root);
  }

  std::vector<CheckItem> checks(const std::optional<std::string>& web_user = std::nullopt,
                                Platform platform = Platform::Linux) {
    return build_site_checks(true, loaded_, web_user, platform, host_);
  }
  // Builds the items anew at each call, with no web user and for Linux.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const CheckItem& item : checks()) out.push_back(item.text);
    return out;
  }
  std::string path(const char* relative) const { return (dir_ / relative).string(); }

  test::TempDir dir_{"check"};
  LoadedConfig loaded_;
  FakeHost host_;
};

// Fixes the positions the other tests rely on: root at 1, the two directories at 2 and 3, cache
// layout at 4, records at 5, then free space and the lock as the last two.
TEST_F(SiteChecks, FreshSiteInOrder) {
  const std::vector<std::string> expected = {
      path("watch.toml") + " is valid (policy webp, jobs 1, records auto)",
      "root " + path("www") + " is readable",
      "cache_dir " + path("www/tessaline") + " is missing; it can be created (local file system ext4)",
      "state_dir " + path("state") + " is missing; it can be created (local file system ext4)",
      "cache layout none yet (this package: 3)",
      "records: none yet",
      "free space 10.0 GB (min_free 1GB)",
      "no run holds the lock",
  };
  EXPECT_EQ(texts(), expected);
  for (const CheckItem& item : checks()) EXPECT_EQ(item.level, CheckLevel::Ok) << item.text;
}

// The two failures have different sources: first the directory exists and the host refuses access,
// then the path is absent on disk and the fake's answer would have been yes.
TEST_F(SiteChecks, RootIsTestedForListing) {
  host_.unlistable.insert(loaded_.config.root);
  // The item is copied because the vector returned by checks() is gone at the end of the
  // statement.
  CheckItem unreadable = checks()[1];
  EXPECT_EQ(unreadable.text, "root " + path("www") + " is not readable");
  EXPECT_EQ(unreadable.level, CheckLevel::Fail);

  loaded_.config.root = dir_ / "gone";
  CheckItem missing = checks()[1];
  EXPECT_EQ(missing.text, "root " + path("gone") + " is not a directory");
  EXPECT_EQ(missing.level, CheckLevel::Fail);
  EXPECT_FALSE(missing.hint);
}

// Each row prepares the disk and the fake host, then names the end of the text, the level and
// whether a hint is given. For a missing directory the host is asked about the parent "www"; for
// an existing one, about the cache directory itself.
TEST_F(SiteChecks, DirectoriesAreTestedForWriting) {
  const fs::path cache = dir_ / "www/tessaline";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string tail;
    CheckLevel level;
    bool hint;
  } cases[] = {
      {"missing, parent writable", [] {}, " is missing; it can be created (local file system ext4)", CheckLevel::Ok,
       false},
      // Checked as the service's user before the first start: the unit's
      // prepare step makes it as root.
      {"missing, parent not writable", [&] { host_.unwritable.insert(dir_ / "www"); },
       " is missing; it will be created when the service starts (local file system ext4)", CheckLevel::Warn, true},
      // Nobody can make it there, root included: no promise, no prepare.
      {"missing, read-only parent", [&] { host_.refusals[dir_ / "www"] = "read-only file system"; },
       " is missing and cannot be created: read-only file system (local file system ext4)",
       CheckLevel::Fail, true},
      {"missing, parent not writable by root", [&] {
         // The same unwritable parent is only a warning for an ordinary user. With root set,
         // starting the service as root could not help either, so the item fails.
         host_.unwritable.insert(dir_ / "www");
         host_.root = true;
       },
       " is missing and cannot be created: root may not write " + path("www") +
           " (local file system ext4)",
       CheckLevel::Fail, true},
      {"missing below a file", [&] { fs::remove_all(dir_ / "www"); test::write_file(dir_ / "www", "x"); },
       " is missing and cannot be created in " + path("www") + " (local file system ext4)", CheckLevel::Fail, true},
      {"writable", [&] { fs::create_directories(cache); }, " is writable (local file system ext4)", CheckLevel::Ok,
       false},
      {"not writable", [&] { fs::create_directories(cache); host_.unwritable.insert(cache); },
       " is not writable (local file system ext4)", CheckLevel::Fail, true},
      {"read-only", [&] {
         // The refusal is set on the existing cache directory, not on its parent as in the missing
         // case. Write access stays granted, which shows that a refusal alone makes the item fail.
         fs::create_directories(cache);
         host_.refusals[cache] = "read-only file system";
       },
       " is not writable: read-only file system (local file system ext4)", CheckLevel::Fail, true},
      {"a file", [&] { test::write_file(cache, "x"); }, " is not a directory (local file system ext4)",
       CheckLevel::Fail, false},
      {"unknown volume", [&] { host_.kind = {FileSystemCategory::Unknown, "magic 0x1234"}; },
       " is missing; it can be created (file system magic 0x1234)", CheckLevel::Ok, false},
      {"network", [&] { host_.kind = {FileSystemCategory::Network, "nfs4"}; }, " is on a network file system nfs4",
       CheckLevel::Fail, true},
  };
  // The reset comes before arrange so that rows do not affect one another. One row leaves "www" as
  // a plain file; remove_all clears that too, and a new FakeHost drops earlier refusals, the root
  // flag and the volume kind.
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "www");
    fs::create_directories(dir_ / "www");
    host_ = FakeHost{};
    c.arrange();
    CheckItem item = directory_item("cache_dir", cache, host_);
    EXPECT_EQ(item.text, "cache_dir " + cache.string() + c.tail) << c.name;
    EXPECT_EQ(item.level, c.level) << c.name;
    EXPECT_EQ(item.hint.has_value(), c.hint) << c.name;
  }
  // Uses the host as the last row left it, on a network volume. A row added after that one would
  // change the hint expected here.
  EXPECT_EQ(directory_item("cache_dir", cache, host_).hint, "use a directory on a local file system");
}

// Only an amount below min_free warns: exactly 2^30 bytes against a minimum of 2^30 is Ok. With
// min_free 0 even 1023 bytes pass. An unknown amount warns instead of failing.
TEST_F(SiteChecks, FreeSpaceAgainstMinFree) {
  const struct {
    std::optional<uint64_t> free;
    uint64_t min_free;
    const char* text;
    CheckLevel level;
  } cases[] = {
      {std::nullopt, 1 << 30, "free space unknown", CheckLevel::Warn},
      {uint64_t{512} << 20, 1 << 30, "free space 512.0 MB is below min_free 1GB: conversions are suspended",
       CheckLevel::Warn},
      {1024, 0, "free space 1.0 KB (min_free 0)", CheckLevel::Ok},
      {1023, 0, "free space 1023 bytes (min_free 0)", CheckLevel::Ok},
      {uint64_t{1} << 30, 1 << 30, "free space 1.0 GB (min_free 1GB)", CheckLevel::Ok},
  };
  for (const auto& c : cases) {
    host_.free = c.free;
    loaded_.config.min_free = c.min_free;
    // The vector is kept in a variable because item refers into it. Free space is second from the
    // end, before the lock item.
    const std::vector<CheckItem> items = checks();
    const CheckItem& item = items[items.size() - 2];
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.level, c.level) << c.text;
  }
}

// With records off the item disappears altogether; with a damaged store it stays as a warning,
// because the files take over.
TEST_F(SiteChecks, RecordsItemFollowsTheStore) {
  loaded_.config.records = Records::Off;
  std::vector<std::string> off = texts();
  EXPECT_EQ(off[0], path("watch.toml") + " is valid (policy webp, jobs 1, records off)");
  // The first item also mentions records, but it begins with the path of the configuration file
  // and so is not counted.
  EXPECT_EQ(std::ranges::count_if(off, [](const std::string& t) { return t.starts_with("records"); }), 0);

  loaded_.config.records = Records::Auto;
  // These bytes are no LMDB data file, so opening fails. Only the start and end of the message are
  // compared; the reason in between is left open.
  test::write_file(dir_ / "state/records/data.mdb", "not an environment");
  const CheckItem item = checks()[5];
  EXPECT_TRUE(item.text.starts_with("records cannot be opened: record database: ")) << item.text;
  EXPECT_TRUE(item.text.ends_with("; the files are used instead")) << item.text;
  EXPECT_EQ(item.level, CheckLevel::Warn);
  EXPECT_EQ(item.hint, "check the permissions of the state directory, or reset");
}

// Goes through four settings files in turn: one written for this configuration, one with another
// layout, one that names another cache directory, and one with the right directory but different
// conversion settings. The first two problems fail or replace the layout item; the last leaves it
// Ok.
TEST_F(SiteChecks, CacheLayoutFromTheSettingsFile) {
  Config& config = loaded_.config;
  ASSERT_TRUE(write_state_settings(config));
  EXPECT_EQ(checks()[4].text, "cache layout 3 (this package: 3)");

  test::write_file(settings_path(config.state_dir), "layout = 2\n");
  CheckItem unknown = checks()[4];
  EXPECT_TRUE(unknown.text.starts_with("the cache of " + path("state") + " has layout 2")) << unknown.text;
  EXPECT_EQ(unknown.level, CheckLevel::Fail);
  EXPECT_EQ(unknown.hint, "upgrade this package to one that knows the layout, or reset the cache (tessaline-batch reset)");

  test::write_file(settings_path(config.state_dir), state_settings_text("0123456789abcdef", dir_ / "elsewhere"));
  CheckItem mismatch = checks()[4];
  EXPECT_TRUE(mismatch.text.starts_with("the state directory " + path("state") + " belongs to the cache directory " +
                                        path("elsewhere")))
      << mismatch.text;
  EXPECT_EQ(mismatch.hint, "align cache_dir (or state_dir) with the other package on this site");

  // The cache directory matches now and only the first argument differs from what this
  // configuration gives. The warning is an extra item at index 5, where the records item stands
  // otherwise.
  test::write_file(settings_path(config.state_dir), state_settings_text("0123456789abcdef", config.cache_dir));
  std::vector<CheckItem> changed = checks();
  EXPECT_EQ(changed[4].text, "cache layout 3 (this package: 3)");
  EXPECT_EQ(changed[5].text, "the cache was built with other conversion settings: tessaline-watch rebuilds it when it starts");
  EXPECT_EQ(changed[5].level, CheckLevel::Warn);
}

// Covers both conditions of a held lock: a holder that is alive on this host, and a lock file that
// is recent enough.
TEST_F(SiteChecks, LockHolderLiveOrStale) {
  // Another live process of this host: the parent that runs the test.
  const fs::path lock = loaded_.config.state_dir / "worker.lock";
  // The parent's process id belongs to a running process other than this one, and the host name is
  // this machine's, so the holder can be looked up and found alive.
  LockHolder holder{static_cast<uint32_t>(::getppid()), system_host_name(kBuildPlatform), "1-1", std::nullopt};
  test::write_file(lock, lock_file_text(holder));
  EXPECT_EQ(checks().back().text, describe_lock_holder(holder) + " holds the lock (a run or tessaline-watch is working)");

  // The file's text is unchanged and its holder still lives. A modification time 301 seconds back
  // is enough for the lock to count as abandoned.
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(301);
  fs::last_write_time(lock, old);
  EXPECT_EQ(checks().back().text, "no run holds the lock");
}

// The platform is an argument, so the Windows note can be tested on other systems. It comes after
// the lock item, hence back().
TEST_F(SiteChecks, WindowsNotesTheIgnoredModes) {
  loaded_.config.group = "www-data";
  EXPECT_EQ(checks(std::nullopt, Platform::Linux).back().text, "no run holds the lock");
  CheckItem note = checks(std::nullopt, Platform::Windows).back();
  EXPECT_EQ(note.text, "group, file_mode and dir_mode are ignored on Windows (files inherit the directory's ACL)");
  EXPECT_EQ(note.level, CheckLevel::Warn);
}

// Walks from a missing cache to readable variants and then closes access step by step from the
// file up to the outer directory. Each step builds on the modes and owners the previous ones left.
TEST_F(SiteChecks, WebUserReadsTheVariants) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";
  // The user belongs to group 4300 besides its own ids 4200. The files stay owned by root, so
  // access comes from the bits for others or from that group.
  host_.users["web"] = UserInfo{"web", {4300}, 4200, 4200};
  const fs::path cache = loaded_.config.cache_dir;
  // Evaluated again at each call, so it sees the modes as they are at that moment.
  auto item = [&] { return web_user_item("web", cache, Platform::Linux, host_); };

  CheckItem missing = item();
  EXPECT_EQ(missing.text, "cache_dir " + cache.string() + " does not exist yet: whether web user web can read it is not checked");
  EXPECT_EQ(missing.level, CheckLevel::Warn);

  test::write_file(cache / "a.jpg.webp", "w");
  test::write_file(cache / "sub/b.png.avif", "a");
  test::write_file(cache / "sub/c.png.webp.none", "");
  ::chmod((cache / "sub/c.png.webp.none").c_str(), 0600);  // markers are never served
  // The modes are set explicitly because those of new files and directories depend on the umask of
  // the test run.
  for (const fs::path& dir : {cache, cache / "sub"}) ::chmod(dir.c_str(), 0755);
  for (const char* file : {"a.jpg.webp", "sub/b.png.avif"}) ::chmod((cache / file).c_str(), 0644);
  // Three files exist but two are counted: the ".none" marker is left out, and its mode 0600 does
  // no harm.
  EXPECT_EQ(item().text, "web user web can read cache_dir " + cache.string() + " and its 2 variants");
  EXPECT_EQ(item().level, CheckLevel::Ok);

  // A group of the user opens a file closed to others.
  ::chmod((cache / "sub/b.png.avif").c_str(), 0640);
  ::chown((cache / "sub/b.png.avif").c_str(), 0, 4300);
  // With mode 0640 and group 4300 the group's read bit applies to the user.
  EXPECT_EQ(item().level, CheckLevel::Ok);
  ::chown((cache / "sub/b.png.avif").c_str(), 0, 0);
  // Once the file's group is 0, the user falls under the bits for others, which are empty in 0640.
  // One of the two variants is now closed.
  CheckItem closed = item();
  EXPECT_EQ(closed.text, "web user web cannot read 1 of 2 variants in cache_dir " + cache.string() + " (first: " +
                             (cache / "sub/b.png.avif").string() + ")");
  EXPECT_EQ(closed.level, CheckLevel::Fail);
  EXPECT_TRUE(closed.hint);

  ::chmod((cache / "sub").c_str(), 0700);
  EXPECT_EQ(item().text, "web user web cannot list " + (cache / "sub").string());
  ::chmod(dir_.path().c_str(), 0700);
  // "sub" is still closed, but the outer directory is reported: a directory that cannot be entered
  // on the way is named before anything below it.
  EXPECT_EQ(item().text, "web user web cannot enter " + dir_.path().string());

  EXPECT_EQ(web_user_item("nobody-here", cache, Platform::Linux, host_).text, "web user nobody-here: no user nobody-here");
  EXPECT_EQ(web_user_item("web", cache, Platform::Windows, host_).level, CheckLevel::Warn);
}

// The web user's item comes right after the two directories and moves the cache layout from index
// 4 to 5.
TEST_F(SiteChecks, WebUserItemFollowsTheDirectories) {
  host_.users["www-data"] = UserInfo{"www-data", {33}, 33, 33};
  std::vector<CheckItem> items = checks("www-data");
  EXPECT_TRUE(items[4].text.starts_with("cache_dir " + path("www/tessaline") + " does not exist yet")) << items[4].text;
  EXPECT_EQ(items[5].text, "cache layout none yet (this package: 3)");
}

TEST(SystemCheckHost, AccessOfThisProcess) {
  test::TempDir dir("check-host");
  const CheckHost& host = system_check_host();
  EXPECT_TRUE(host.can_list(dir.path()));
  EXPECT_TRUE(host.can_write(dir.path()));
  EXPECT_FALSE(host.can_list(dir / "missing"));
  EXPECT_FALSE(host.can_write(dir / "missing"));
  // Root passes the permission bits, so these cases need an ordinary user. Mode 0500 lacks the
  // write bit and 0300 the read bit; each makes one question fail. Mode 0700 then gives full
  // access back.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(host.can_write(dir.path()));
    ::chmod(dir.path().c_str(), 0300);
    EXPECT_FALSE(host.can_list(dir.path()));
    ::chmod(dir.path().c_str(), 0700);
  }
  EXPECT_TRUE(host.free_bytes(dir.path()).has_value());
  EXPECT_EQ(host.user("root")->uid, 0u);
}

// A failure gives code 2 and warnings alone give 0. The second flag of the mode drops ok items
// from the text, and the summary too unless something failed. The first flag selects JSON, which
// is still written when both are set. Warnings are not counted in a summary of problems.
TEST(PrintChecks, SummaryAndLevels) {
  const CheckItem good{"root /srv is readable", std::nullopt, CheckLevel::Ok};
  const CheckItem warned{"free space unknown", std::nullopt, CheckLevel::Warn};
  const CheckItem failed{"root /gone is not a directory", std::string("make it"), CheckLevel::Fail};
  const struct {
    std::vector<CheckItem> items;
    OutputMode mode;
    int code;
    std::string out;
  } cases[] = {
      {{good}, {}, 0, "  ok    root /srv is readable\nAll checks passed.\n"},
      {{good, warned}, {}, 0, "  ok    root /srv is readable\n  warn  free space unknown\nAll checks passed (1 warning).\n"},
      {{warned, warned}, {}, 0,
       "  warn  free space unknown\n  warn  free space unknown\nAll checks passed (2 warnings).\n"},
      {{good, failed}, {}, 2, "  ok    root /srv is readable\n  FAIL  root /gone is not a directory\n        make it\n1 problem found.\n"},
      {{failed, failed}, {}, 2,
       "  FAIL  root /gone is not a directory\n        make it\n  FAIL  root /gone is not a directory\n        make it\n"
       "2 problems found.\n"},
      {{good}, {false, true}, 0, ""},
      {{good, warned}, {false, true}, 0, "  warn  free space unknown\n"},
      {{good, warned, failed}, {false, true}, 2,
       "  warn  free space unknown\n  FAIL  root /gone is not a directory\n        make it\n1 problem found.\n"},
      {{good, failed}, {true, false}, 2,
       "{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"level\": \"ok\",\n      \"check\": \"root /srv is readable\",\n"
       "      \"hint\": null\n    },\n    {\n      \"level\": \"fail\",\n      \"check\": \"root /gone is not a directory\",\n"
       "      \"hint\": \"make it\"\n    }\n  ]\n}\n"},
      {{warned}, {true, true}, 0,
       "{\n  \"ok\": true,\n  \"checks\": [\n    {\n      \"level\": \"warn\",\n      \"check\": \"free space unknown\",\n"
       "      \"hint\": null\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    Printed printed = print(c.items, c.mode);
    EXPECT_EQ(printed.code, c.code) << c.out;
    EXPECT_EQ(printed.out, c.out);
  }
}

}  // namespace
}  // namespace tess
