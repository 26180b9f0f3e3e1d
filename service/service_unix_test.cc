/*
 * Runs the install and uninstall plans for a systemd unit and an rc.d script against a temporary
 * site, then compares the exit code, the printed text, the commands run and the files left behind.
 * The fixtures hold the host, the configuration and the command runner; a case changes those,
 * captures a run and looks at the result. Plain cases use a runner that records command lines and
 * answers from a table, while RealInstallTest executes a script named systemctl found first on
 * PATH. Exit code 0 means done or nothing to do, 1 a failed step, 2 a refused request and 5 a
 * failed check.
 */
#include "service/service_unix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli/unit.h"
#include "service/service.h"
#include "service/testing/service_site.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::CapturedRun;
using test::read_file;
using test::write_file;

// The expected texts are built from the same host_, loaded_ and user_ that the runs use, so a case
// that changes one of these before a run also changes what the helpers expect.
class SystemdTest : public test::ServiceSiteTest {
 protected:
  void SetUp() override {
    ServiceSiteTest::SetUp();
    // While this directory exists the check "systemd is running" passes; the case that removes it
    // gets "systemd is not the init system".
    fs::create_directories(host_.paths.systemd_runtime());
    // No step of the plan makes this directory, and the symbolic link case creates its link
    // straight in it.
    fs::create_directories(host_.paths.systemd_unit().parent_path());
  }

  // A missing user falls back to user_, so this helper does not reach the platform's default user;
  // the case for that calls install_service_on with nullopt itself.
  CapturedRun install(OutputMode mode, bool yes, bool dry_run,
                      std::optional<std::string> user = std::nullopt) {
    return capture(
        [&] { return install_service_on(host_, mode, loaded_, user.value_or(user_), yes, dry_run, dirs_); });
  }
  CapturedRun uninstall(OutputMode mode, bool yes, bool dry_run) {
    return capture([&] { return uninstall_service_on(host_, mode, yes, dry_run, dirs_); });
  }

  // The executable is taken from the host after the parameters are built, so the text names the
  // program that an install on this host writes into the unit. Cases also put this text at the
  // unit path to stand for a unit the tool wrote.
  std::string unit_text() const {
    UnitParams params = build_unit_params(loaded_, user_);
    params.exe = host_.executable();
    return *gen_systemd(params);
  }
  // The search includes the line feed so that it matches only at the start of a line, and the + 1
  // steps over it. In "[Service]\nExecStart=/bin/x\n" the find gives 9, start is 10, and the text
  // up to the next line feed is "ExecStart=/bin/x".
  std::string exec_start_line() const {
    const std::string text = unit_text();
    const size_t start = text.find("\nExecStart=") + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  std::string unit_path() const { return path_display(host_.paths.systemd_unit()); }

  // The listing of an install plan for a new unit.
  std::string new_unit_plan() const {
    // The two detail lines below step 2 belong to a new unit. When something already lies at the
    // unit path the step says "(replace)" and lists the differing lines instead, or none.
    return "This will:\n"
           "  1. create " +
           path_display(site_dir()) + " owned by " + user_ +
           " (if missing) and hand it over\n"
           "  2. write " +
           unit_path() +
           " (new)\n"
           "       User=" +
           user_ +
           "\n"
           "       " +
           exec_start_line() +
           "\n"
           "  3. run systemctl daemon-reload\n"
           "It will not enable or start the service.\n";
  }
  // Starts after the root check because that line is the one that differs between the runs
  // comparing against this text. The writable path is the cache directory, so a configuration that
  // sets cache_dir changes that line. The order of the lines is part of the expectation.
  std::string checks_after_root() const {
    const std::string www = path_display(dir_ / "www");
    return "  ok    systemd is running\n"
           "  ok    " +
           config_text() +
           " is valid\n"
           "  ok    " +
           user_ + " can read " + exe_text() + " and " + config_text() +
           "\n"
           "  ok    " +
           user_ + " can read " + www +
           "\n"
           "  ok    " +
           user_ + " can write " + www +
           "/tessaline\n"
           "  ok    " +
           path_display(site_dir()) +
           " can be created\n"
           "  ok    no other unit is named tessaline-watch.service\n";
  }
};

TEST_F(SystemdTest, DryRunAsRootAndNotRoot) {
  // Without yes the dry run still ends with 0, so it must finish without waiting for a
  // confirmation.
  CapturedRun root = install({}, false, true);
  EXPECT_EQ(root.code, 0);
  EXPECT_EQ(root.out, new_unit_plan() + "Checking:\n  ok    running as root\n" + checks_after_root() +
                          "Dry run: every check passed; nothing was changed.\n");
  EXPECT_EQ(root.err, "");

  // Changing euid_ is enough to make the plans see an ordinary user. The failed root check must
  // not stop the later checks, whose lines are expected unchanged.
  euid_ = 1000;
  CapturedRun user = install({}, true, true);
  EXPECT_EQ(user.code, 5);
  EXPECT_EQ(user.out, new_unit_plan() + "Checking:\n  FAIL  not running as root\n        run it with sudo\n" +
                          checks_after_root() + "Dry run: nothing was changed.\n");
  // Nothing was made and nothing run.
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
  // The site's directory lies below base, so its absence shows that the first step was not taken.
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_TRUE(runner_.calls.empty());
}

// The default follows dirs_.platform and not the machine running the test, so both names can be
// tested on one system.
TEST_F(SystemdTest, TheDefaultUserIsTheWebServers) {
  CapturedRun linux_run =
      capture([&] { return install_service_on(host_, {}, loaded_, std::nullopt, false, true, dirs_); });
  EXPECT_NE(linux_run.out.find(" owned by www-data (if missing)"), std::string::npos) << linux_run.out;
  // The plan is printed ahead of the checks, so its owner can be compared although this fixture
  // prepares the host for systemd only.
  dirs_.platform = Platform::FreeBSD;
  CapturedRun bsd_run =
      capture([&] { return install_service_on(host_, {}, loaded_, std::nullopt, false, true, dirs_); });
  EXPECT_NE(bsd_run.out.find(" owned by www (if missing)"), std::string::npos) << bsd_run.out;
}

// Several checks fail in one run: no systemd, no such user and a foreign unit at the path. Each
// must be reported with its own hint, and the code stays 5 however many fail.
TEST_F(SystemdTest, FailedChecksAskForFiveNeverThree) {
  fs::remove(host_.paths.systemd_runtime());
  // This text lacks the words "generated by tessaline-watch", unlike the older unit that a later
  // case lets the install replace. A unit without them must survive byte for byte.
  write_file(host_.paths.systemd_unit(), "[Service]\nExecStart=/bin/other\n");
  CapturedRun run = install({}, true, false, "tessaline-no-such-user");
  EXPECT_EQ(run.code, 5);
  EXPECT_NE(run.out.find("  FAIL  systemd is not the init system\n"
                         "        run tessaline-watch from your own init system or in the foreground\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("        create the user, or choose another with --user\n"), std::string::npos);
  EXPECT_NE(run.out.find("  FAIL  " + unit_path() +
                         " exists and was not written by tessaline-watch\n"
                         "        remove or rename it first\n"),
            std::string::npos);
  EXPECT_TRUE(run.out.ends_with("Nothing was changed.\n"));
  EXPECT_EQ(read_file(host_.paths.systemd_unit()), "[Service]\nExecStart=/bin/other\n");
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(SystemdTest, JsonPlanObject) {
  euid_ = 1000;
  CapturedRun run = install({.json = true}, false, true);
  EXPECT_EQ(run.code, 5);
  Json object = Json::parse(run.out);
  // The array counts from 0 while the printed plan counts from 1, so index 1 is step 2.
  EXPECT_EQ(object["plan"][1]["step"], "write " + unit_path() + " (new)");
  EXPECT_EQ(object["plan"][1]["details"], Json::array({"User=" + user_, exec_start_line()}));
  EXPECT_EQ(object["will_not"], Json::array({"It will not enable or start the service."}));
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(object["checks"][0].dump(),
            R"({"ok":false,"check":"not running as root","hint":"run it with sudo"})");
  EXPECT_EQ(object["checks"][1]["hint"], nullptr);
  EXPECT_EQ(object["result"], "not_changed");
  EXPECT_EQ(object["exit_code"], 5);
}

TEST_F(SystemdTest, PackageUnitMeansNothingToDo) {
  // The second path of the list is used, so the search has to go past the first one.
  const fs::path package = host_.paths.package_units()[1];
  write_file(package, "");
  // Neither yes nor dry_run is set: finding the package's unit ends the run before any question or
  // step.
  CapturedRun text = install({}, false, false);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "The tessaline-watch package already installed the service (" + path_display(package) +
                          "): nothing to do.\nEnable it with: sudo systemctl enable --now tessaline-watch\n");
  CapturedRun json = install({.json = true}, false, false);
  EXPECT_EQ(Json::parse(json.out)["result"], "nothing_to_do");
  // The message equals the text output without its closing line feed. The line feed between its
  // two sentences stays and travels escaped inside the JSON string.
  EXPECT_EQ(Json::parse(json.out)["message"],
            Json::parse(Json(text.out.substr(0, text.out.size() - 1)).dump()));
}

// A unit whose bytes differ is replaced, but the listing compares lines. The two runs show that
// these are separate decisions.
TEST_F(SystemdTest, ReplacedUnitListsItsLineDifferences) {
  std::string crlf;
  // Each line feed becomes CR LF, so the file no longer equals the generated text and must be
  // written again, yet no line counts as different. That is why step 3 is expected directly after
  // step 2.
  for (char c : unit_text()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(host_.paths.systemd_unit(), crlf);
  CapturedRun same = install({}, false, true);
  EXPECT_NE(same.out.find("  2. write " + unit_path() + " (replace)\n  3. run"), std::string::npos)
      << same.out;

  std::string old_text = unit_text();
  // The 7 characters of "Nice=10" give way to two equal lines. Both must be listed as old,
  // followed by the one new line, so repeated lines are not folded together.
  old_text.replace(old_text.find("Nice=10"), 7, "Nice=5\nNice=5");
  write_file(host_.paths.systemd_unit(), old_text);
  CapturedRun changed = install({}, false, true);
  EXPECT_NE(changed.out.find("(replace)\n       - Nice=5\n       - Nice=5\n       + Nice=10\n  3. run"),
            std::string::npos)
      << changed.out;
}

TEST(UnitLineDifferences, OldLinesThenNewLines) {
  using Lines = std::vector<std::string>;
  // Old lines a, b, c meet new lines c, d, a. Only b is missing from the new text and only d from
  // the old one; a and c merely moved, so they are not listed. The last old line counts although
  // no line feed ends it.
  EXPECT_EQ(unit_line_differences("a\nb\nc", "c\nd\na\n"), (Lines{"- b", "+ d"}));
  EXPECT_EQ(unit_line_differences("a\r\nb\r\n", "a\nb\n"), Lines{});
  EXPECT_EQ(unit_line_differences("x\nx\n", ""), (Lines{"- x", "- x"}));
}

TEST_F(SystemdTest, UninstallPlans) {
  // A missing unit is a success and needs no yes, so uninstalling twice does no harm.
  CapturedRun missing = uninstall({}, false, false);
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, unit_path() + " does not exist: nothing to do.\n");

  write_file(host_.paths.systemd_unit(), "# packaged\n");
  // An exit status of 3 from is-active means the service is not running, so the plan has no stop
  // step and starts with disable.
  runner_.answers["systemctl is-active --quiet tessaline-watch"] = {3, ""};
  CapturedRun foreign = uninstall({}, true, false);
  // The plan is still listed for a foreign unit, but the failed ownership check ends the run with
  // 5 before the first step, even with yes.
  EXPECT_EQ(foreign.code, 5);
  EXPECT_EQ(foreign.out,
            "This will:\n"
            "  1. disable the service (systemctl disable tessaline-watch)\n"
            "  2. remove " +
                unit_path() +
                "\n"
                "  3. run systemctl daemon-reload\n"
                "It will not remove the configuration, the cache or the state directory.\n"
                "Checking:\n"
                "  ok    running as root\n"
                "  FAIL  " +
                unit_path() +
                " was not written by service install\n"
                "        a package installed it: remove the package instead\n"
                "Nothing was changed.\n");
  EXPECT_TRUE(fs::exists(host_.paths.systemd_unit()));
  // The single entry covers both runs: with no unit at the path, the first one did not even ask
  // systemctl for the state.
  EXPECT_EQ(runner_.calls, std::vector<std::string>{"systemctl is-active --quiet tessaline-watch"});
}

TEST_F(SystemdTest, UninstallDryRunAsRootAndNotRoot) {
  write_file(host_.paths.systemd_unit(), unit_text());
  runner_.answers["systemctl is-active --quiet tessaline-watch"] = {3, ""};
  CapturedRun root = uninstall({}, false, true);
  EXPECT_EQ(root.code, 0);
  EXPECT_TRUE(root.out.ends_with("Checking:\n  ok    running as root\n  ok    " + unit_path() +
                                 " was written by service install\n"
                                 "Dry run: every check passed; nothing was changed.\n"))
      << root.out;
  euid_ = 1000;
  CapturedRun user = uninstall({.json = true}, false, true);
  EXPECT_EQ(user.code, 5);
  Json object = Json::parse(user.out);
  // The steps are disable, remove and daemon-reload. Stop is absent because the probe was answered
  // with 3.
  EXPECT_EQ(object["plan"].size(), 3u);
  EXPECT_EQ(object["checks"][0]["check"], "not running as root");
  EXPECT_EQ(object["result"], "not_changed");
  EXPECT_TRUE(fs::exists(host_.paths.systemd_unit()));
  // A dry run has to probe too, since the answer decides whether the plan contains the stop step.
  EXPECT_EQ(runner_.calls.size(), 2u);  // the two probes, nothing else
}

// No answer is set for is-active, so the recorder reports success and the service counts as
// running, which puts the stop step first.
TEST_F(SystemdTest, UninstallOfARunningService) {
  write_file(host_.paths.systemd_unit(), unit_text());
  CapturedRun run = uninstall({}, true, false);
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.out.starts_with("This will:\n  1. stop the service (systemctl stop tessaline-watch)\n"));
  EXPECT_TRUE(
      run.out.ends_with("Done. The configuration, the cache and the state directory were left in place.\n"));
  // The file is removed between disable and daemon-reload. Disable needs the unit to be there
  // still, and the reload has to come after the removal for systemd to forget it. The recorder
  // shows commands only, so the removal is tested separately.
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"systemctl is-active --quiet tessaline-watch",
                                      "systemctl stop tessaline-watch", "systemctl disable tessaline-watch",
                                      "systemctl daemon-reload"}));
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
}

TEST_F(SystemdTest, FailedUninstallNamesWhatItLeft) {
  write_file(host_.paths.systemd_unit(), unit_text());
  // Stop is the first step, so its failure must leave the unit in place and end the run before
  // disable.
  runner_.answers["systemctl stop tessaline-watch"] = {1, ""};
  CapturedRun stop = uninstall({}, true, false);
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "error: systemctl stop tessaline-watch failed (exit status: 1)\n");
  EXPECT_TRUE(stop.out.ends_with("\nNothing was changed.\n"));
  EXPECT_TRUE(fs::exists(host_.paths.systemd_unit()));

  // Clearing the table lets stop succeed again, so the second run gets as far as the reload.
  runner_.answers.clear();
  runner_.answers["systemctl disable tessaline-watch"] = {1, ""};  // ignored
  // By now the file is gone, and an uninstall does not roll back as an install does: it lists the
  // steps already made. The disable step is listed too, although its command failed, because that
  // failure does not end the run.
  runner_.answers["systemctl daemon-reload"] = {1, ""};
  CapturedRun reload = uninstall({}, true, false);
  EXPECT_EQ(reload.code, 1);
  EXPECT_EQ(reload.err, "error: systemctl daemon-reload failed (exit status: 1)\n");
  EXPECT_TRUE(reload.out.ends_with(
      "\nThe steps already made were not undone: 1. stop the service (systemctl stop tessaline-watch); "
      "2. disable the service (systemctl disable tessaline-watch); 3. remove " +
      unit_path() + ".\n"))
      << reload.out;
  // The phrase "were not undone" does not contain this one, so the search would match only the
  // closing line of an install that rolled back.
  EXPECT_EQ(reload.out.find("were undone"), std::string::npos);
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
}

TEST_F(SystemdTest, UserChecksTestWhatTheySay) {
  // nobody cannot reach a root behind a directory only its owner may enter.
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user than the one running";
  // Closing the top directory is enough to fail the checks for everything below it, because
  // reaching a path needs the execute bit on each directory above it. The modes of www and the
  // configuration file need no change.
  fs::permissions(dir_.path(), fs::perms(0700));
  CapturedRun run = install({}, true, true, "nobody");
  EXPECT_EQ(run.code, 5);
  const std::string hint_read =
      "        give nobody read access through the owner, group or mode bits (ACLs are not looked at), "
      "or choose another user with --user\n";
  // The program itself may lie where nobody can read it too.
  EXPECT_NE(run.out.find(config_text() + "\n" + hint_read), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  FAIL  nobody cannot read "), std::string::npos);
  EXPECT_NE(run.out.find("  FAIL  nobody cannot read " + path_display(dir_ / "www") + "\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("  FAIL  nobody cannot write " + path_display(dir_ / "www/tessaline") + "\n"),
            std::string::npos);
}

// A cache_dir inside the site's directory is made by the install and
// handed to the user, which then only has to reach it.
TEST_F(SystemdTest, ACacheDirTheInstallMakesForTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user than the one running";
  const fs::path cache = site_dir() / "cache";
  write_config("cache_dir = \"" + cache.string() + "\"\n");
  // The exit code is not compared, because the other checks, such as reading the program, depend
  // on where the build lies.
  CapturedRun run = install({}, true, true, "nobody");
  EXPECT_NE(run.out.find("  ok    nobody can write " + path_display(cache) + "\n"), std::string::npos) << run.out;
}

// The real install: a recording systemctl first on PATH, the files written
// below a temporary root.
class RealInstallTest : public SystemdTest {
 protected:
  void SetUp() override {
    SystemdTest::SetUp();
    // From here on commands really run and runner_ records nothing; these cases read log_ instead.
    host_.commands = &system_command_runner();
    log_ = dir_ / "systemctl.log";
    // Logs its arguments, prints what it was asked, fails daemon-reload when
    // the flag file is there, and finds the service not running.
    const std::string script = "#!/bin/sh\n"
                               "echo \"$*\" >> '" + log_.string() + "'\n"
                               "echo \"systemctl $1\"\n"
                               "if [ \"$1\" = daemon-reload ] && [ -e '" + (dir_ / "fail-reload").string() +
                               "' ]; then exit 1; fi\n"
                               "if [ \"$1\" = is-active ]; then exit 3; fi\n"
                               "exit 0\n";
    write_file(dir_ / "bin/systemctl", script);
    // A lookup on PATH takes only files that may be executed, so without this mode the system's
    // own systemctl could be found instead.
    fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));
    const char* path = std::getenv("PATH");
    // getenv gives a null pointer for an unset variable, and a std::string must not be built from
    // one.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so a changed PATH would reach the cases that run
  // afterwards.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // What `tessaline-watch gen systemd` prints for the same configuration and user.
  std::string generated_unit() {
    // The text comes from the built program run as its own process, so the installed unit is held
    // against the command line tool and not against the helper behind unit_text().
    const fs::path out = dir_ / "gen";
    const std::string command = std::string(TESSALINE_BINARY) + " gen systemd --config '" + config_text() +
                                "' --user " + user_ + " --out '" + out.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(out / "tessaline-watch.service");
  }

  // Holds one line for each call of the script, the arguments joined by spaces, in the order of
  // the calls. It does not exist until the first call.
  fs::path log_;
  std::string saved_path_;
};

TEST_F(RealInstallTest, InstallReinstallUninstall) {
  CapturedRun done = install({}, true, false);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(done.out.ends_with("\nDone. Start it with: sudo systemctl enable --now tessaline-watch\n"));
  const std::string written = read_file(host_.paths.systemd_unit());
  EXPECT_EQ(written, generated_unit());
  EXPECT_EQ(read_file(log_), "daemon-reload\n");
  for (const fs::path& made : {site_dir(), loaded_.config.state_dir, loaded_.config.cache_dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    // The owner is compared with the real id of the process, not with euid_, which only tells the
    // plans whom to take the caller for.
    EXPECT_EQ(info.st_uid, ::geteuid()) << made;
  }

  const std::string verify = "systemd-analyze verify '" + host_.paths.systemd_unit().string() + "' 2>'" +
                             (dir_ / "verify.err").string() + "'";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // A warning can be printed while the exit status is 0, so the error stream is compared as well.
  EXPECT_EQ(read_file(dir_ / "verify.err"), "");

  // Without yes the second install still ends with 0: equal content is noticed before a
  // confirmation is needed.
  CapturedRun again = install({}, false, false);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out,
            "The service is already installed with this content: nothing to do.\n"
            "Start it with: sudo systemctl enable --now tessaline-watch\n");

  CapturedRun removed = uninstall({}, true, false);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
  // The log spans the whole case. The second install added no line, and since the script answers
  // is-active with 3, no stop comes before disable.
  EXPECT_EQ(read_file(log_),
            "daemon-reload\nis-active --quiet tessaline-watch\ndisable tessaline-watch\ndaemon-reload\n");
}

// What the commands print goes to the standard error stream under --json.
TEST_F(RealInstallTest, JsonOutputStaysOneDocument) {
  CapturedRun done = install({.json = true}, true, false);
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(Json::parse(done.out)["result"], "done");
  // The script prints "systemctl" and its first argument on standard output. Left there it would
  // precede the JSON object and break the parse above.
  EXPECT_EQ(done.err, "systemctl daemon-reload\n");
  CapturedRun text = uninstall({}, true, false);
  // Only the script prints this line. The plan's own text has "tessaline-watch" after "disable",
  // so it cannot satisfy the search.
  EXPECT_NE(text.out.find("systemctl disable\n"), std::string::npos) << text.out;
}

TEST_F(RealInstallTest, FailedReloadUndoesTheInstall) {
  // The script looks only at whether this file exists.
  write_file(dir_ / "fail-reload", "");
  CapturedRun failed = install({}, true, false);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: systemctl daemon-reload failed (exit status: 1)\n");
  EXPECT_TRUE(failed.out.ends_with("\nThe steps already made were undone.\n"));
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_FALSE(fs::exists(loaded_.config.cache_dir));
  // The undo removes only what the install made: the cache directory goes, while the www directory
  // holding it stays.
  EXPECT_TRUE(fs::exists(dir_ / "www"));
  // The second reload belongs to the undo and tells systemd that the unit is gone again. It fails
  // here as well, and this does not turn the closing line into a failed undo.
  EXPECT_EQ(read_file(log_), "daemon-reload\ndaemon-reload\n");
}

TEST_F(RealInstallTest, FailedReloadRestoresAReplacedUnit) {
  // The words "generated by tessaline-watch" make this a unit the install may replace, so the run
  // gets past the checks and reaches the failing reload.
  write_file(host_.paths.systemd_unit(), "# generated by tessaline-watch, older\n");
  write_file(dir_ / "fail-reload", "");
  EXPECT_EQ(install({}, true, false).code, 1);
  // Undoing a replacement has to bring the old bytes back; removing the new file would lose the
  // unit that was there.
  EXPECT_EQ(read_file(host_.paths.systemd_unit()), "# generated by tessaline-watch, older\n");
}

// A prepare step that fails closes as every failed install does.
TEST_F(SystemdTest, FailedPrepareStep) {
  // A plain file where the directory base should be makes the first step fail. The code is 1 and
  // not 5, since this comes up while the steps run and not in the checks.
  write_file(dir_ / "base", "");
  CapturedRun failed = install({}, true, false);
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("error: " + path_display(site_dir()) + ": ")) << failed.err;
  EXPECT_TRUE(failed.out.ends_with("\nThe steps already made were undone.\n")) << failed.out;
  EXPECT_FALSE(fs::exists(host_.paths.systemd_unit()));
  EXPECT_TRUE(runner_.calls.empty());
}

// An undo that fails says which file it left.
TEST_F(RealInstallTest, FailedUndoNamesTheFileLeft) {
  const std::string unit = host_.paths.systemd_unit().string();
  // Called for the reload, this script swaps the freshly written unit for a directory with a file
  // in it and then fails. The undo next tries to remove a plain file and meets a directory, which
  // it cannot unlink.
  write_file(dir_ / "bin/systemctl", "#!/bin/sh\nrm -f '" + unit + "'; mkdir '" + unit + "'; touch '" + unit +
                                         "/x'\nexit 1\n");
  CapturedRun failed = install({}, true, false);
  EXPECT_EQ(failed.code, 1);
  // On Linux, unlinking a directory gives EISDIR, which is number 21. The message names the step
  // with the wording of the plan, then the path and the reason.
  EXPECT_TRUE(failed.out.ends_with("\nUndoing these steps failed, their changes remain:\n  write " + unit_path() +
                                   " (new): " + unit_path() + ": Is a directory (os error 21)\n"))
      << failed.out;
}

// A link at the unit path is refused: writing through it would change
// the file it points at, and the undo would remove only the link.
TEST_F(RealInstallTest, ALinkAtTheUnitPathIsNotWrittenThrough) {
  const fs::path target = dir_ / "elsewhere.service";
  // The target does not exist yet, so a test that follows links would take the path for free. The
  // plan must still say "(replace)" and the check must see the link itself.
  fs::create_symlink(target, host_.paths.systemd_unit());
  CapturedRun dangling = install({}, true, false);
  EXPECT_EQ(dangling.code, 5);
  EXPECT_NE(dangling.out.find("  2. write " + unit_path() + " (replace)\n"), std::string::npos) << dangling.out;
  EXPECT_NE(dangling.out.find("  FAIL  " + unit_path() +
                              " is a symbolic link, which service install does not write through\n"
                              "        remove or rename it first\n"),
            std::string::npos)
      << dangling.out;
  // Opening a dangling link for writing would create its target, so the target's absence shows
  // that nothing was written through it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

  // Now the link leads to a file with the tool's own mark, which would be replaceable at the unit
  // path. The link is refused all the same, with the same code.
  write_file(target, "# generated by tessaline-watch, elsewhere\n");
  EXPECT_EQ(install({}, true, false).code, 5);
  EXPECT_EQ(read_file(target), "# generated by tessaline-watch, elsewhere\n");
  EXPECT_TRUE(fs::is_symlink(host_.paths.systemd_unit()));
  EXPECT_FALSE(fs::exists(log_));
}

// Directories that existed are handed to the user; a failed install gives
// them back to their owner with their mode.
TEST_F(RealInstallTest, FailedReloadGivesBackTheDirectoriesItHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  const fs::path& state = loaded_.config.state_dir;
  // Makes the site's directory on the way, so both exist before the install and are handed over
  // rather than made.
  fs::create_directories(state);
  for (const fs::path& dir : {site_dir(), state}) {
    // These ids are not root's, so a directory that the undo removed and made anew, or left with
    // the wrong owner, would show below.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0710), 0);
  }
  write_file(dir_ / "fail-reload", "");
  EXPECT_EQ(install({}, true, false).code, 1);
  for (const fs::path& dir : {site_dir(), state}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << dir;
    EXPECT_EQ(info.st_gid, 65534u) << dir;
    // The mask drops the file type bits from st_mode: a directory with this mode has 040710, and &
    // 07777 leaves 0710.
    EXPECT_EQ(info.st_mode & 07777, 0710u) << dir;
  }
}

// With the state directory elsewhere, install still makes the site's
// directory its first step names, and a second install finds nothing to do.
TEST_F(RealInstallTest, StateDirectoryElsewhere) {
  // The state directory normally lies below the site's directory, so making it makes both. Set
  // elsewhere, the site's directory appears only if the install makes it for its own sake.
  write_config("state_dir = \"" + (dir_ / "state").string() + "\"\n");
  EXPECT_EQ(install({}, true, false).code, 0);
  EXPECT_TRUE(fs::is_directory(site_dir()));
  EXPECT_TRUE(fs::is_directory(dir_ / "state"));
  CapturedRun again = install({}, true, false);
  EXPECT_TRUE(again.out.starts_with("The service is already installed with this content: nothing to do.\n"))
      << again.out;

  // The unit still matches, but the missing directory alone takes the run out of the nothing-to-do
  // case. The step then says "(replace)" without detail lines, as no line differs.
  fs::remove(site_dir());
  CapturedRun missing_dir = install({}, false, true);
  EXPECT_NE(missing_dir.out.find("(replace)\n  3. run"), std::string::npos) << missing_dir.out;
}

// Sends the same entry points down the rc.d path by changing the platform in dirs_, so these cases
// need no FreeBSD host. The runner stays the recording one throughout.
class RcdTest : public test::ServiceSiteTest {
 protected:
  void SetUp() override {
    ServiceSiteTest::SetUp();
    dirs_.platform = Platform::FreeBSD;
    // The presence of this file is what makes the check "rc.d is there" pass; a later case removes
    // it to see the failure.
    write_file(host_.paths.rc_subr(), "");
    fs::create_directories(host_.paths.rcd_script().parent_path());
  }
  std::string script_path() const { return path_display(host_.paths.rcd_script()); }
};

TEST_F(RcdTest, InstallWritesAnExecutableScriptAndEnablesIt) {
  CapturedRun run =
      capture([&] { return install_service_on(host_, {}, loaded_, user_, true, false, dirs_); });
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string assignments =
      "tessaline_watch_enable=YES tessaline_watch_config=" + config_text() + " tessaline_watch_user=" + user_;
  // Unlike a unit, the script gets no detail lines below its write step, and one sysrc call takes
  // the place of daemon-reload.
  EXPECT_TRUE(run.out.starts_with("This will:\n  1. create " + path_display(site_dir()) + " owned by " +
                                  user_ + " (if missing) and hand it over\n  2. write " + script_path() +
                                  " (new)\n  3. run sysrc " + assignments +
                                  "\nIt will not start the service.\n"))
      << run.out;
  EXPECT_NE(run.out.find("  ok    rc.d is there\n"), std::string::npos);
  EXPECT_NE(run.out.find("  ok    no other rc.d script is named tessaline_watch\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("Done. Start it with: service tessaline_watch start\n"));
  EXPECT_EQ(runner_.calls, std::vector<std::string>{"sysrc " + assignments});

  struct stat info {};
  ASSERT_EQ(::stat(host_.paths.rcd_script().c_str(), &info), 0);
  // The script is run as a program, so the execute bits matter. The mask leaves only the
  // permission bits for the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_NE(read_file(host_.paths.rcd_script()).find("generated by tessaline-watch"), std::string::npos);
  // With -n the shell parses the script without running it, which finds syntax errors and starts
  // nothing.
  EXPECT_EQ(std::system(("sh -n '" + host_.paths.rcd_script().string() + "'").c_str()), 0);

  // A script written before is written again: there is no nothing-to-do case.
  CapturedRun again =
      capture([&] { return install_service_on(host_, {}, loaded_, user_, true, false, dirs_); });
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find(" (replace)\n"), std::string::npos);
}

TEST_F(RcdTest, FailedSysrcUndoesTheScriptAndTheDirectories) {
  // The recorder looks answers up by the whole command line, so the key repeats all three
  // assignments in their order. With a key that did not match, sysrc would succeed and there would
  // be nothing to undo.
  runner_.answers["sysrc tessaline_watch_enable=YES tessaline_watch_config=" + config_text() +
                  " tessaline_watch_user=" + user_] = {1, ""};
  CapturedRun run =
      capture([&] { return install_service_on(host_, {}, loaded_, user_, true, false, dirs_); });
  EXPECT_EQ(run.code, 1);
  EXPECT_FALSE(fs::exists(host_.paths.rcd_script()));
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_EQ(runner_.calls.size(), 1u);  // sysrc is not run again
}

TEST_F(RcdTest, PackageScriptAndMissingRcSubr) {
  // The package's script lies at the very path the install writes to, so its text and not its
  // place has to tell it apart from a generated one, which would be replaced.
  write_file(host_.paths.rcd_script(), "# installed by the tessaline-watch package\n");
  CapturedRun package =
      capture([&] { return install_service_on(host_, {}, loaded_, user_, true, false, dirs_); });
  EXPECT_EQ(package.code, 0);
  EXPECT_EQ(package.out, "The tessaline-watch package already installed the service (" + script_path() +
                             "): nothing to do.\nEnable it with: sysrc tessaline_watch_enable=YES && service "
                             "tessaline_watch start\n");

  fs::remove(host_.paths.rcd_script());
  fs::remove(host_.paths.rc_subr());
  CapturedRun no_rc =
      capture([&] { return install_service_on(host_, {}, loaded_, user_, false, true, dirs_); });
  EXPECT_EQ(no_rc.code, 5);
  // The "ok" directly after the line feed shows that this failure carries no hint line and that
  // the later checks still run.
  EXPECT_NE(no_rc.out.find("  FAIL  " + path_display(host_.paths.rc_subr()) + " is missing\n  ok"),
            std::string::npos);
}

TEST_F(RcdTest, Uninstall) {
  write_file(host_.paths.rcd_script(), "# generated by tessaline-watch service install\n");
  CapturedRun run = capture([&] { return uninstall_service_on(host_, {}, true, false, dirs_); });
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(
      run.out.starts_with("This will:\n  1. stop the service (service tessaline_watch stop)\n"
                          "  2. run sysrc -x tessaline_watch_enable\n  3. remove " +
                          script_path() + "\nIt will not"))
      << run.out;
  // The status probe has no answer set, so it succeeds and the service counts as running. The
  // script must stay until after the stop, which needs it, and nothing has to be reloaded
  // afterwards.
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"service tessaline_watch status", "service tessaline_watch stop",
                                      "sysrc -x tessaline_watch_enable"}));
  // Only the exit code of the probe counts; its output must not mix with the plan.
  EXPECT_EQ(runner_.outputs[0], ChildOutput::Discard);
  EXPECT_FALSE(fs::exists(host_.paths.rcd_script()));
}

TEST_F(RcdTest, AControlCharacterNeverReachesRcConf) {
  // Written to rc.conf, the line feed would end the configuration's assignment at "site" and leave
  // "tessaline_watch_user=root.toml" standing as a line of its own. The run is refused with 2
  // before the script is written or sysrc is called.
  loaded_.config_path = dir_ / "site\ntessaline_watch_user=root.toml";
  CapturedRun run = capture([&] { return install_service_on(host_, {}, loaded_, user_, true, false, dirs_); });
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.err.starts_with("error: the sysrc assignment")) << run.err;
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_FALSE(fs::exists(host_.paths.rcd_script()));
}

TEST(RcdAssignments, DefaultsGiveOneOthersThree) {
  LoadedConfig loaded;
  loaded.config_path = "/usr/local/etc/tessaline/watch.toml";
  EXPECT_EQ(rcd_assignments(loaded, "www"), std::vector<std::string>{"tessaline_watch_enable=YES"});
  // The doubled slash names the same file, and paths compare by their elements, not their
  // characters. The assignment count stays 1, where a plain string comparison would give 2.
  loaded.config_path = "/usr/local/etc/tessaline//watch.toml";
  EXPECT_EQ(rcd_assignments(loaded, "www").size(), 1u);
  // Now both the path and the user differ from the script's defaults, so each adds an assignment
  // after the enable variable, the configuration first.
  loaded.config_path = "/srv/site.toml";
  EXPECT_EQ(rcd_assignments(loaded, "nginx"),
            (std::vector<std::string>{"tessaline_watch_enable=YES", "tessaline_watch_config=/srv/site.toml",
                                      "tessaline_watch_user=nginx"}));
}

TEST(MacOs, HasNoService) {
  PlatformDirs dirs;
  dirs.platform = Platform::MacOs;
  LoadedConfig loaded;
  // The capture spans both calls, so the texts below hold the output of the install followed by
  // that of the uninstall.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Under --json the error goes to the error stream as text and to standard output as an object.
  // The uninstall below runs without it and adds a line to the error stream only.
  EXPECT_EQ(install_service({.json = true}, loaded, std::nullopt, true, false, dirs), 2);
  EXPECT_EQ(uninstall_service({}, loaded, false, true, dirs), 2);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "error: macOS has no service for tessaline-watch: run it in the foreground (tessaline-watch --config "
      "\xE2\x80\xA6)\nerror: macOS has no service for tessaline-watch\n");
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "{\"error\":\"macOS has no service for tessaline-watch: run it in the foreground (tessaline-watch "
      "--config \xE2\x80\xA6)\",\"exit_code\":2}\n");
}

}  // namespace
}  // namespace tess
