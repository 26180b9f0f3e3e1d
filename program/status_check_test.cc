// status and check run by the built program on real sites: fresh, after an
// inventory, with a missing root, with free space below min_free.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include "cli/last_run.h"
#include "core/config/load.h"
#include "core/lock.h"
#include "core/log/logger.h"
#include "core/testing/shell.h"
#include "program/testing/run_program.h"
#include "watch/testing/watcher_process.h"
#include "worker/inventory.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::Output;

// Each test starts from a small site below base_: two originals, a watch.toml, and neither a cache
// nor a state directory. run and check_as_web_user start the built program, while inventory calls
// the library in this process to leave the records a watcher would.
class SiteCommands : public ::testing::Test {
 protected:
  SiteCommands() {
    // Links in the scratch path are resolved first, because the expected outputs are built from
    // base_ and compared as text with the absolute paths the program prints.
    base_ = fs::canonical(dir_.path());
    // With min_free at 0 the outcome does not depend on how full the machine's disk is.
    write_config("min_free = \"0\"\n");
    // Two originals of distinct sizes; the bytes need not decode for status.
    test::write_file(base_ / "site/a.jpg", std::string(3000, 'a'));
    // The subdirectory makes two directories to watch: site and site/sub.
    test::write_file(base_ / "site/sub/b.png", std::string(1000, 'b'));
  }

  // Replaces the whole file. `extra` comes after the top-level keys, so further top-level keys in
  // it must stand before any table such as [log].
  void write_config(const std::string& extra) {
    test::write_file(base_ / "watch.toml",
                     "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n" + extra);
  }
  // The program runs inside base_, so the relative configuration path finds this site. With empty
  // `args` there is no subcommand, and the program runs as the watcher itself.
  Output run(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", "watch.toml"});
    return test::run_program(base_, std::move(args));
  }
  // The lines of the output without those whose figures are the machine's.
  static std::string stable(const std::string& out) {
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start + 1);
      // A match anywhere drops the whole line, so the message that conversions are suspended goes
      // too, as it contains "free space ". Both the singular and the plural of the directory count
      // are listed.
      if (line.find("free space ") == std::string::npos && line.find("root is on ") == std::string::npos &&
          line.find("cache_dir ") == std::string::npos && line.find("state_dir ") == std::string::npos &&
          line.find("directories to watch") == std::string::npos &&
          line.find("directory to watch") == std::string::npos && line.find("inventory \"") == std::string::npos) {
        kept += line;
      }
      start = end + 1;
    }
    return kept;
  }
  // Switching to another user takes root, and the user and the tool must both exist. Tests ask
  // this before they call check_as_web_user, which uses the user's entry without a check of its
  // own.
  static bool can_run_as_web_user() {
    return ::geteuid() == 0 && ::getpwnam("www-data") != nullptr && test::have_program("setpriv");
  }
  // check run in the site's directory as www-data, which may enter it.
  test::ShellResult check_as_web_user() {
    const passwd* user = ::getpwnam("www-data");
    // This sets mode 0755: www-data can enter and read base_ but cannot create anything in it,
    // which is the state the service user meets before the first start.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // --clear-groups drops root's supplementary groups, which could otherwise grant access that
    // www-data does not have.
    return test::run_shell("cd " + test::sh_quote(base_.string()) + " && setpriv --reuid=" +
                           std::to_string(user->pw_uid) + " --regid=" +
                           std::to_string(user->pw_gid) + " --clear-groups " +
                           test::sh_quote(TESSALINE_BINARY) + " check --config watch.toml");
  }
  // One inventory as the watcher runs it at start, with its last-run file.
  void inventory() {
    // The ASSERT lines return from this helper only, so the calling test goes on after a failure
    // here and its own expectations run against an unfinished site.
    Result<Config> config = load_config(Form::Watch, base_ / "watch.toml");
    ASSERT_TRUE(config) << fmt_core_error(config.error());
    auto logger = std::make_shared<Logger>("watch", LogFormat::Json, LogLevel::Error, DiscardSink{}, system_clock());
    Result<Converter> converter = open_watch_converter(*config, logger);
    ASSERT_TRUE(converter) << fmt_core_error(converter.error());
    Result<RunStats> stats = perform_inventory(*converter, "start");
    ASSERT_TRUE(stats) << fmt_core_error(stats.error());
    // The trigger "start" and the 12 ms are fixed so that the last_run object in the JSON status
    // can be compared exactly. The file comes last because it takes the statistics of the finished
    // inventory.
    ASSERT_TRUE(write_last_run(*config, "tessaline-watch", "start", *stats, std::chrono::milliseconds(12)));
  }

  test::TempDir dir_{"site-commands"};
  fs::path base_;
};

TEST_F(SiteCommands, StatusOfAFreshSite) {
  Output text = run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  // The exact text also fixes the empty case: with nothing converted, the saving is printed as 0.0
  // %.
  EXPECT_EQ(stable(text.out),
            "2 originals\n"
            "  adopted 0   not adopted 0 (rejected, unsupported or failed; no records yet)\n"
            "  0 bytes \u2192 0 bytes (0.0 %)\n"
            "  unconverted 2 (converted as they change, or by the next inventory)\n"
            "the watcher is not running\n");
  // These lines were dropped by stable, so only their parts without machine figures are checked.
  EXPECT_NE(text.out.find("\nfree space "), std::string::npos);
  EXPECT_NE(text.out.find(" (min_free 0)\n"), std::string::npos);
  EXPECT_EQ(text.err, "");

  Output json = run({"status", "--json"});
  EXPECT_EQ(json.code, 0);
  const Json object = Json::parse(json.out);
  EXPECT_EQ(object["root"], (base_ / "site").string());
  EXPECT_EQ(object["cache_dir"], (base_ / "site/tessaline").string());
  EXPECT_EQ(object["originals"], 2);
  EXPECT_EQ(object["unconverted"], 2);
  EXPECT_EQ(object["converted"], 0);
  // The originals hold 3000 + 1000 bytes, yet the sum is 0: an original counts only once it is
  // converted.
  EXPECT_EQ(object["bytes_before"], 0);
  EXPECT_EQ(object["from_records"], false);
  EXPECT_TRUE(object["last_run"].is_null());
  EXPECT_EQ(object["watcher"]["running"], false);
  EXPECT_EQ(object["watcher"]["restarting"], false);

  // Quiet: the site's lines go; the dispatcher keeps the watcher's line.
  EXPECT_EQ(run({"status", "--quiet"}).out, "the watcher is not running\n");
  EXPECT_FALSE(fs::exists(base_ / "state")) << "status writes nothing";
}

TEST_F(SiteCommands, CheckOfAFreshSite) {
  Output text = run({"check"});
  EXPECT_EQ(text.code, 0) << text.out;
  const std::string config = (base_ / "watch.toml").string();
  // The start of the output fixes the order, configuration first and root second, which the index
  // checks[1] in the missing-root test relies on. The policy, jobs and records shown are defaults,
  // since watch.toml sets none of them.
  EXPECT_TRUE(text.out.starts_with("Checking " + config + ":\n  ok    " + config +
                                   " is valid (policy webp, jobs 1, records auto)\n  ok    root " +
                                   (base_ / "site").string() + " is readable\n"))
      << text.out;
  // A missing cache_dir is still "ok" for a user who can create it. The text stops at the bracket
  // because what follows depends on the machine's file system.
  EXPECT_NE(text.out.find("  ok    cache_dir " + (base_ / "site/tessaline").string() + " is missing; it can be created ("),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  ok    records: none yet\n  ok    free space "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  ok    no run holds the lock\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("which sends change notifications (inotify, one watch per directory)\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("root has 2 directories to watch, "), std::string::npos) << text.out;
  // watch.toml sets no schedule, so this is the default one. The date changes from day to day;
  // only the hour that "0 3" stands for, 03:00, can be compared.
  EXPECT_NE(text.out.find("inventory \"0 3 * * *\": next at "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" 03:00 "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" (and right after start); settle 2s\n"), std::string::npos) << text.out;
  // The summary has two forms: a plain one, and one with the number of warnings in brackets, which
  // a machine's own conditions can bring about.
  EXPECT_TRUE(text.out.ends_with("All checks passed.\n") || text.out.find("\nAll checks passed (") != std::string::npos)
      << text.out;

  Output json = run({"check", "--json"});
  EXPECT_EQ(json.code, 0);
  const Json object = Json::parse(json.out);
  EXPECT_EQ(object["ok"], true);
  const Json& checks = object["checks"];
  // Only a lower bound is set on the number of checks, and the last one is addressed from the end.
  ASSERT_GE(checks.size(), 10u);
  EXPECT_EQ(checks[0]["level"], "ok");
  EXPECT_TRUE(checks[0]["hint"].is_null());
  EXPECT_TRUE(checks[checks.size() - 1]["check"].get<std::string>().starts_with("inventory \"0 3 * * *\": next at "));
  EXPECT_FALSE(fs::exists(base_ / "state")) << "check writes nothing";
}

TEST_F(SiteCommands, CheckNamesWhereALinkedCacheDirLeads) {
  fs::create_directories(base_ / "disk/cache");
  // The link stands at the default cache_dir, and its target exists but lies outside the root.
  fs::create_directory_symlink(base_ / "disk/cache", base_ / "site/tessaline");
  const std::string text = "cache_dir " + (base_ / "site/tessaline").string() + " is a link to " +
                           (base_ / "disk/cache").string();
  const std::string hint =
      "the watcher keeps to that directory: a link or directory put in place of cache_dir while it "
      "runs is not used";
  Output check = run({"check"});
  EXPECT_EQ(check.code, 0) << check.out;
  // In the text form a hint is a line of its own, indented by eight blanks below its finding.
  EXPECT_NE(check.out.find("  ok    " + text + "\n        " + hint + "\n"), std::string::npos)
      << check.out;

  // The array is copied out, because the parsed object is a temporary that ends with this
  // statement.
  const Json checks = Json::parse(run({"check", "--json"}).out)["checks"];
  // The projection compares each element's "check" text, so the test does not depend on the
  // position of the finding.
  const auto item = std::ranges::find(checks, Json(text), [](const Json& c) { return c["check"]; });
  ASSERT_NE(item, checks.end()) << checks.dump(2);
  EXPECT_EQ((*item)["level"], "ok");
  EXPECT_EQ((*item)["hint"], hint);
}

TEST_F(SiteCommands, CheckAndTheWatcherRefuseACacheDirLinkedToNothingForTheSameReason) {
  // The JSON log format lets the watcher's error be compared as a complete field of its event.
  write_config("min_free = \"0\"\n[log]\nformat = \"json\"\n");
  const fs::path cache = base_ / "site/tessaline";
  const std::string hint =
      "make the directory the link names, or remove the link to have cache_dir made in its place";
  // The link's target, and how the messages show it.
  const std::vector<std::pair<std::string, fs::path>> links = {
      {(base_ / "disk/cache").string(), base_ / "disk/cache"}, {"../gone", base_ / "gone"}};
  // A relative target counts from the directory that holds the link: ../gone inside site leads to
  // base_/gone. The messages must show that resolved path, not the text of the link.
  for (const auto& [target, shown] : links) {
    SCOPED_TRACE(target);
    fs::create_directory_symlink(target, cache);
    // One reason serves for check's text, check's JSON and the watcher's log, so the test fails if
    // their wording drifts apart.
    const std::string reason =
        cache.string() + ": a link to " + shown.string() + ", which does not exist";
    Output check = run({"check"});
    EXPECT_EQ(check.code, 2) << check.out;
    EXPECT_NE(check.out.find("  FAIL  cache_dir " + reason + "\n        " + hint + "\n"),
              std::string::npos)
        << check.out;
    // The wording of the accepted link, "is a link to", must not appear beside the failure, whose
    // text has a colon before "a link to" and so does not match.
    EXPECT_EQ(check.out.find(" is a link to "), std::string::npos) << check.out;
    EXPECT_TRUE(check.out.ends_with("\n1 problem found.\n")) << check.out;

    const Json object = Json::parse(run({"check", "--json"}).out);
    EXPECT_EQ(object["ok"], false);
    const Json& checks = object["checks"];
    const auto item = std::ranges::find(checks, Json("cache_dir " + reason),
                                        [](const Json& c) { return c["check"]; });
    ASSERT_NE(item, checks.end()) << checks.dump(2);
    EXPECT_EQ((*item)["level"], "fail");
    EXPECT_EQ((*item)["hint"], hint);

    // Without a subcommand this starts the watcher, which has to give up by itself for the test to
    // go on. It exits with 1, where check reports the same problem with 2.
    Output watcher = run({});
    EXPECT_EQ(watcher.code, 1) << watcher.err;
    // dump() quotes and escapes the reason as the log does, and the closing brace fixes the error
    // as the last field of the event.
    EXPECT_NE(watcher.err.find(R"("event":"fs.error","form":"watch","error":)" +
                               Json(reason).dump() + "}\n"),
              std::string::npos)
        << watcher.err;
    EXPECT_FALSE(fs::exists(shown)) << "nothing is made through the link";
    // This removes the link itself, not a target, and frees the name for the next round, where
    // creating the link would otherwise fail.
    fs::remove(cache);
  }
}

TEST_F(SiteCommands, StatusAndCheckAfterAnInventory) {
  // Real images this time, so that the inventory converts them.
  for (const auto& [name, spec] : {std::pair{"a.jpg", "-seed 1 -size 96x64 plasma:fractal -quality 95"},
                                   std::pair{"sub/b.png", "-size 64x48 gradient:red-blue"}}) {
    // ImageMagick overwrites the undecodable files of the constructor under the same names. The
    // fixed seed keeps the plasma image the same from run to run.
    const std::string command = "convert " + std::string(spec) + " '" + (base_ / "site" / name).string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  inventory();

  Output text = run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  // How many variants are adopted is left open, since that depends on the encoded sizes; the
  // counts of converted and unconverted originals are fixed.
  EXPECT_TRUE(text.out.starts_with("2 originals\n  adopted ")) << text.out;
  // The three blanks tell the separate count of a site with records from the fresh site's
  // "(rejected, unsupported or failed".
  EXPECT_NE(text.out.find("   rejected "), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("unconverted"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" (start, 2 converted)\nthe watcher is not running\n"), std::string::npos) << text.out;
  // The time of the run varies, so the date is matched only by the first two digits of its year.
  EXPECT_NE(text.out.find("\nlast inventory 20"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" UTC (start, "), std::string::npos) << text.out;

  const Json object = Json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(object["converted"], 2);
  EXPECT_EQ(object["unconverted"], 0);
  EXPECT_EQ(object["from_records"], true);
  EXPECT_EQ(object["last_run"]["program"], "tessaline-watch");
  EXPECT_EQ(object["last_run"]["trigger"], "start");
  EXPECT_EQ(object["last_run"]["ms"], 12);

  Output check = run({"check"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("  ok    cache layout 3 (this package: 3)\n  ok    records: 2 originals\n"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("cache_dir " + (base_ / "site/tessaline").string() + " is writable ("), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("root has 2 directories to watch, "), std::string::npos) << check.out;  // cache aside
}

TEST_F(SiteCommands, CheckWithAMissingRoot) {
  // The default cache_dir lies below the root and goes with it, but the summary must still count a
  // single problem.
  fs::remove_all(base_ / "site");
  Output text = run({"check"});
  EXPECT_EQ(text.code, 2);
  EXPECT_NE(text.out.find("\n  FAIL  root " + (base_ / "site").string() + " is not a directory\n"), std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("\n1 problem found.\n")) << text.out;
  EXPECT_EQ(text.out.find("directories to watch"), std::string::npos) << text.out;

  // With --quiet the heading and the "ok" line of the configuration go, so the failure comes
  // first; the closing count stays.
  Output quiet = run({"check", "--quiet"});
  EXPECT_EQ(quiet.code, 2);
  EXPECT_TRUE(quiet.out.starts_with("  FAIL  root ")) << quiet.out;
  EXPECT_TRUE(quiet.out.ends_with("\n1 problem found.\n")) << quiet.out;

  Output json = run({"check", "--json"});
  EXPECT_EQ(json.code, 2);
  const Json object = Json::parse(json.out);
  EXPECT_EQ(object["ok"], false);
  // Index 1 is the root; the configuration at index 0 is still valid.
  EXPECT_EQ(object["checks"][1]["level"], "fail");
  EXPECT_EQ(object["checks"][1]["check"], "root " + (base_ / "site").string() + " is not a directory");
}

// Run as the service's user before the first start, check cannot make the
// directories itself; the unit's prepare step makes them as root.
TEST_F(SiteCommands, CheckAsTheServiceUserBeforeTheFirstStart) {
  if (!can_run_as_web_user()) GTEST_SKIP() << "needs root, the user www-data and setpriv";
  test::ShellResult run = check_as_web_user();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Neither directory exists, and www-data cannot write to base_. Each gives one warning, which
  // makes the two in the summary, and warnings leave the exit code at 0.
  for (const char* dir : {"site/tessaline", "state"}) {
    const std::string key = std::string(dir) == "state" ? "state_dir " : "cache_dir ";
    EXPECT_NE(run.out.find("  warn  " + key + (base_ / dir).string() +
                           " is missing; it will be created when the service starts (local file system "),
              std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find("        before a run by hand, run tessaline-watch prepare as root\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nAll checks passed (2 warnings).\n")) << run.out;
}

// Where no user can make a directory, root included, check promises nothing
// and names the reason instead.
TEST_F(SiteCommands, CheckWhereNothingCanBeMade) {
  write_config("min_free = \"0\"\ncache_dir = \"/proc/tessaline-check/cache\"\n");
  // This part needs no special rights and runs on every machine before the conditions for the
  // second part are tested.
  Output kernel = run({"check"});
  EXPECT_EQ(kernel.code, 2) << kernel.out;
  EXPECT_NE(kernel.out.find("\n  FAIL  cache_dir /proc/tessaline-check/cache is missing and "
                            "cannot be created: kernel file system (local file system proc)\n"
                            "        set cache_dir to another place\n"),
            std::string::npos)
      << kernel.out;

  // A file system mounted read-only in a mount namespace of the command's own.
  if (::geteuid() != 0 || !test::have_program("unshare")) GTEST_SKIP() << "needs root and unshare";
  fs::create_directories(base_ / "ro");
  // The file is written in full because write_config already sets state_dir, and here both
  // directories must lie on the read-only mount.
  test::write_file(base_ / "watch.toml", "form = \"watch\"\nroot = \"site\"\nmin_free = \"0\"\n"
                                         "cache_dir = \"ro/cache\"\nstate_dir = \"ro/state\"\n");
  // The mount lives in a namespace of its own and vanishes with the command. ro/cache is made
  // before the remount and ro/state is not, hence the two different findings below. Exit code 77
  // marks a failed setup, apart from check's own codes, and exec hands check's status through
  // unchanged.
  test::ShellResult ro = test::run_shell(
      "cd " + test::sh_quote(base_.string()) +
      " && unshare -m sh -c '(mount -t tmpfs tmpfs ro && mkdir ro/cache && " +
      "mount -o remount,ro ro) || exit 77; exec " + TESSALINE_BINARY +
      " check --config watch.toml'");
  if (ro.status == 77) GTEST_SKIP() << "no read-only mount here: " << ro.err;
  EXPECT_EQ(ro.status, 2) << ro.out << ro.err;
  const struct {
    std::string key, dir, finding;
  } cases[] = {
      {"cache_dir", "ro/cache", "is not writable: read-only file system"},
      {"state_dir", "ro/state", "is missing and cannot be created: read-only file system"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ro.out.find("  FAIL  " + c.key + " " + (base_ / c.dir).string() + " " + c.finding +
                          " (local file system tmpfs)\n        set " + c.key +
                          " to another place\n"),
              std::string::npos)
        << ro.out;
  }
  // No hint at the prepare step: running it as root would not help on a read-only file system.
  EXPECT_EQ(ro.out.find("prepare"), std::string::npos) << ro.out;
}

// A lock file this user may not read says nothing about its holder.
TEST_F(SiteCommands, CheckOfALockItCannotRead) {
  if (!can_run_as_web_user()) GTEST_SKIP() << "needs root, the user www-data and setpriv";
  const fs::path lock = base_ / "state/worker.lock";
  // The holder names this test's own process and host, so whoever can read the file sees a holder
  // that is alive.
  const LockHolder holder{static_cast<uint32_t>(::getpid()), system_host_name(kBuildPlatform),
                          "1-1", std::nullopt};
  test::write_file(lock, lock_file_text(holder));
  // The directory stays open to www-data, so the refusal comes from the lock file alone, which
  // loses all its mode bits next.
  fs::permissions(base_ / "state", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::permissions(lock, fs::perms::none);
  test::ShellResult web = check_as_web_user();
  EXPECT_NE(web.out.find("\n  warn  whether a run holds the lock cannot be told: " + lock.string() +
                         ": Permission denied (os error 13)\n"
                         "        run check as the service's user or as root\n"),
            std::string::npos)
      << web.out << web.err;
  EXPECT_EQ(web.out.find("no run holds the lock"), std::string::npos) << web.out;
  // Root reads the file in spite of its mode, so the same lock is now reported as held.
  EXPECT_NE(run({"check"}).out.find(" holds the lock (a run or tessaline-watch is working)\n"),
            std::string::npos);
}

TEST_F(SiteCommands, HugeMinFreeIsAWarning) {
  // A million gigabytes is a petabyte, more than the test machine is expected to have free.
  write_config("min_free = \"1000000GB\"\n");
  Output text = run({"check"});
  EXPECT_EQ(text.code, 0) << text.out;
  EXPECT_NE(text.out.find("  warn  free space "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" is below min_free 1000000GB: conversions are suspended\n"), std::string::npos) << text.out;
  // The number of warnings is left open, as the machine may add others to this one.
  EXPECT_NE(text.out.find("\nAll checks passed ("), std::string::npos) << text.out;

  Output quiet = run({"check", "--quiet"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out.find("  ok "), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("  warn  free space "), std::string::npos) << quiet.out;
  // With --quiet a passing summary is dropped, unlike the count of problems after a failure.
  EXPECT_EQ(quiet.out.find("All checks passed"), std::string::npos) << quiet.out;

  Output status = run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("\nconversions are suspended: free space is below min_free (disk.low); originals are served\n"),
            std::string::npos)
      << status.out;
  // The JSON carries the suspension as a flag of its own, so a reader need not search the text.
  EXPECT_EQ(Json::parse(run({"status", "--json"}).out)["suspended"], true);
}

TEST(WatcherCommands, StatusAndCheckBesideARunningWatcher) {
  test::WatchSite site;
  test::put_image("photo.jpg", site.root / "photo.jpg");
  test::put_image("small.png", site.root / "sub/small.png");
  // The images are in place before the start, so the watcher's first inventory finds both.
  test::WatcherProcess watcher(site);
  ASSERT_TRUE(watcher.started());
  // The figures below are those of a finished inventory; asked earlier, status could still count
  // unconverted originals.
  ASSERT_TRUE(watcher.wait_idle()) << watcher.log_text();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", site.config.string()});
    return test::run_program(site.dir.path(), std::move(args));
  };

  Output status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("2 originals\n  adopted ")) << status.out;
  EXPECT_EQ(status.out.find("unconverted"), std::string::npos) << status.out;
  // The trigger "start" shows that the watcher itself wrote the last-run file, which the fixture's
  // tests write through inventory().
  EXPECT_NE(status.out.find(" UTC (start, 2 converted)\nthe watcher is running (pid "), std::string::npos) << status.out;
  const Json object = Json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(object["from_records"], true);
  EXPECT_EQ(object["converted"], 2);
  EXPECT_EQ(object["watcher"]["running"], true);

  Output check = run({"check"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("  ok    records: 2 originals\n"), std::string::npos) << check.out;
  // The lock is held even while the watcher is idle, and check reports this as a normal state with
  // exit code 0.
  EXPECT_NE(check.out.find(" holds the lock (a run or tessaline-watch is working)\n"), std::string::npos) << check.out;

  watcher.signal(SIGTERM);
  // The exit is awaited before the commands run again; until then the watcher could still be
  // reported as running and holding its lock. Code 0 makes SIGTERM an orderly end.
  ASSERT_EQ(watcher.wait_exit(std::chrono::seconds(20)), 0) << watcher.log_text();
  EXPECT_TRUE(run({"status"}).out.ends_with("\nthe watcher is not running\n"));
  EXPECT_NE(run({"check"}).out.find("  ok    no run holds the lock\n"), std::string::npos);
}

}  // namespace
}  // namespace tess
