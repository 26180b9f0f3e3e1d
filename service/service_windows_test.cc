/*
 * Runs the Windows install and uninstall plans on a POSIX host and compares their output, exit
 * codes and calls. The service manager is a fake, icacls goes to a recording runner and pauses are
 * only noted, while directories are really created in a temporary site. Tests set the fake's
 * fields to choose a situation, run install or uninstall through the fixture, then read what was
 * recorded. The last tests cover the text helpers for paths and command lines on their own.
 */
#include "service/service_windows.h"

#include <gtest/gtest.h>

#include "service/service.h"
#include "service/testing/service_site.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::CapturedRun;

// A service manager that keeps one registration and records each call.
class FakeServiceManager : public ServiceManager {
 public:
  // The call is recorded before access is refused, so a failed attempt also shows up in calls.
  std::expected<void, std::string> open_manager(ManagerAccess access) override {
    calls.push_back(access == ManagerAccess::Create ? "open manager create" : "open manager connect");
    if (!administrator) return std::unexpected("IO error in winapi call");
    return {};
  }
  // This and the next two answer from the fields and leave no entry in calls, which keeps the
  // expected lists down to opens and changes.
  std::optional<RegisteredService> query_registration(const std::string&) override { return registered; }
  bool can_open(const std::string&) override { return registered.has_value(); }
  bool is_running(const std::string&) override { return running; }
  // Stores the request in written and leaves registered alone, as change_service does. A second
  // install therefore does not see the first one unless the test sets registered itself.
  std::expected<void, std::string> create_service(const ServiceRegistration& registration) override {
    calls.push_back("create");
    written = registration;
    return {};
  }
  std::expected<void, std::string> change_service(const ServiceRegistration& registration) override {
    calls.push_back("change");
    written = registration;
    return {};
  }
  // Fails every time, so each install that ends with code 0 also shows that a missing description
  // does not stop it.
  std::expected<void, std::string> set_description(const std::string&, const std::string& text) override {
    calls.push_back("description " + text);
    return std::unexpected("IO error in winapi call");  // ignored
  }
  std::expected<void, std::string> set_failure_actions(const std::string&,
                                                       const FailureActions& actions) override {
    calls.push_back("failure actions " + std::to_string(actions.restarts) + " x " +
                    std::to_string(actions.restart_delay_ms) + " ms, reset " +
                    std::to_string(actions.reset_period_s));
    return {};
  }
  std::expected<void, std::string> set_failure_on_non_crash(const std::string&) override {
    calls.push_back("failure on non-crash");
    if (!non_crash_works) return std::unexpected("IO error in winapi call");
    return {};
  }
  std::expected<void, std::string> open_for_removal(const std::string&) override {
    calls.push_back("open for removal");
    return {};
  }
  void send_stop() override { calls.push_back("stop"); }
  // Counts first and compares afterwards: with stops_after at 3 the third query is the first to
  // report a stopped service.
  std::expected<bool, std::string> query_stopped() override {
    ++status_queries;
    return status_queries >= stops_after;
  }
  std::expected<void, std::string> delete_service() override {
    calls.push_back("delete");
    return {};
  }

  bool administrator = true;
  bool running = false;
  bool non_crash_works = true;
  // Far above the 30 queries uninstall makes, so by default the service never stops in time.
  int stops_after = 1000;
  int status_queries = 0;
  std::optional<RegisteredService> registered;
  // Empty until create_service or change_service is called.
  std::optional<ServiceRegistration> written;
  std::vector<std::string> calls;
};

// Puts the fake manager into the shared test site and sends install and uninstall through the
// platform dispatch, not straight to the Windows functions.
class WindowsServiceTest : public test::ServiceSiteTest {
 protected:
  void SetUp() override {
    ServiceSiteTest::SetUp();
    // Switched after the base SetUp has loaded the configuration. Tests that load another one go
    // back to Linux for the load and then return here.
    dirs_.platform = Platform::Windows;
    host_.manager = &manager_;
  }
  CapturedRun install(OutputMode mode, bool yes, bool dry_run) {
    // The text "ignored" has no counterpart among the parameters of install_windows_service, so it
    // must not appear in any output.
    return capture([&] { return install_service_on(host_, mode, loaded_, "ignored", yes, dry_run, dirs_); });
  }
  CapturedRun uninstall(OutputMode mode, bool yes, bool dry_run) {
    return capture([&] { return uninstall_service_on(host_, mode, yes, dry_run, dirs_); });
  }
  // Built with the same function the install compares with, so it matches exactly. Quoting is
  // tested apart from this, in WindowsCommandLine.
  std::string planned_command_line() const {
    return windows_command_line(host_.executable(), {"service", "run", "--config", config_text()});
  }

  FakeServiceManager manager_;
};

TEST_F(WindowsServiceTest, NewRegistration) {
  const std::string site = path_display(site_dir());
  // The configuration written by SetUp names no cache_dir, so this is the default place below the
  // document root.
  const std::string cache = path_display(dir_ / "www/tessaline");
  CapturedRun run = install({}, true, false);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "This will:\n"
            "  1. create " +
                site + " and " + cache +
                " (if missing) and give LocalService modify access\n"
                "       icacls " +
                site +
                " /inheritance:r /grant:r SYSTEM, Administrators: F, LocalService: M /T\n"
                "       icacls " +
                cache +
                " /grant *S-1-5-19:(OI)(CI)M /T\n"
                "  2. register the Windows service tessaline-watch (new)\n"
                "       account NT AUTHORITY\\LocalService, starts automatically at boot\n"
                "       restarts after a failure (3 times, 5 seconds apart)\n"
                "       " +
                exe_text() + " service run --config " + config_text() +
                "\n"
                "It will not start the service now.\n"
                "Checking:\n"
                "  ok    running as Administrator; the service manager can be reached\n"
                "  ok    " +
                config_text() +
                " is valid\n"
                "  ok    LocalService needs to read " +
                path_display(dir_ / "www") +
                " (not checked: Users can read it by default)\n"
                "  ok    " +
                cache +
                " can be created and handed to LocalService\n"
                "  ok    no other service is named tessaline-watch\n"
                "Done. Start it with: Start-Service tessaline-watch\n");
  // What really runs differs from the printed plan: SIDs replace the account names and /Q is
  // added. The state directory comes first and loses its inheritance; the cache only gains an
  // entry.
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"icacls " + site +
                                          " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
                                          "*S-1-5-32-544:(OI)(CI)F *S-1-5-19:(OI)(CI)M /T /Q",
                                      "icacls " + cache + " /grant *S-1-5-19:(OI)(CI)M /T /Q"}));
  EXPECT_EQ(runner_.outputs, (std::vector<ChildOutput>{ChildOutput::Capture, ChildOutput::Capture}));
  // The first open belongs to the check and the second to carry_out. The failure settings come
  // after the creation, as they need an existing service, and 86400 seconds make the reset period
  // one day.
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{"open manager create", "open manager create", "create",
                                      "description tessaline: converts images to WebP / AVIF as they change",
                                      "failure actions 3 x 5000 ms, reset 86400", "failure on non-crash"}));
  ASSERT_TRUE(manager_.written);
  EXPECT_EQ(manager_.written->name, "tessaline-watch");
  EXPECT_EQ(manager_.written->display_name, "tessaline watch");
  EXPECT_EQ(manager_.written->executable, host_.executable());
  EXPECT_EQ(manager_.written->args, (std::vector<std::string>{"service", "run", "--config", config_text()}));
  EXPECT_EQ(manager_.written->account, "NT AUTHORITY\\LocalService");
  // The directories are made by the program itself, not by a recorded command, so they can be
  // looked for on disk.
  EXPECT_TRUE(fs::is_directory(loaded_.config.state_dir));
}

TEST_F(WindowsServiceTest, AStateDirectoryOutsideTheSiteIsGrantedItself) {
  dirs_.platform = Platform::Linux;  // the test's paths are read as this host's
  write_config("state_dir = \"" + (dir_ / "state").string() + "\"\n");
  dirs_.platform = Platform::Windows;
  // A dry run is enough here, because the first step of the printed plan already names the
  // directory to be granted.
  CapturedRun run = install({}, false, true);
  EXPECT_NE(run.out.find("  1. create " + path_display(dir_ / "state") + " and "), std::string::npos)
      << run.out;
}

TEST_F(WindowsServiceTest, TheSameRegistrationIsNothingToDoAnotherIsReplaced) {
  // This install creates the directories. Without them the matching registration below would not
  // count as complete and the plan would run again.
  ASSERT_EQ(install({}, true, false).code, 0);
  // Set by hand with the three values that are compared: command line, account and automatic
  // start.
  manager_.registered = RegisteredService{planned_command_line(), "NT AUTHORITY\\LocalService", true};
  CapturedRun same = install({}, true, false);
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out,
            "The tessaline-watch service is already registered: nothing to do.\n"
            "Start it with: Start-Service tessaline-watch\n");
  // With JSON output the message for people is left out, so nothing is printed.
  EXPECT_EQ(install({.json = true}, true, false).out, "");

  // Registered with another configuration: registered again, not kept silently.
  manager_.registered->command_line =
      windows_command_line(host_.executable(), {"service", "run", "--config", "old.toml"});
  // Drops the entries of the first install, so that the index used below counts from this run.
  manager_.calls.clear();
  CapturedRun other = install({}, true, false);
  EXPECT_EQ(other.code, 0);
  EXPECT_NE(other.out.find("  2. register the Windows service tessaline-watch (replace)\n"),
            std::string::npos);
  // Entries 0 and 1 are the two opens of the manager, from the check and from carry_out; the
  // registration call follows them.
  EXPECT_EQ(manager_.calls[2], "change");

  // So is one that runs another executable.
  manager_.registered->command_line =
      windows_command_line("C:\\old\\tessaline-watch.exe", {"service", "run", "--config", config_text()});
  EXPECT_NE(install({}, true, false).out.find("(replace)"), std::string::npos);
}

// Three checks fail in one run and all three are printed, which shows that a failure does not hide
// the later ones. The run ends with code 5 before any command is started.
TEST_F(WindowsServiceTest, FailedChecks) {
  manager_.administrator = false;
  // The command line lacks the program's name, so the service counts as foreign.
  manager_.registered = RegisteredService{"C:\\other\\svc.exe", "LocalSystem", true};
  dirs_.platform = Platform::Linux;
  // Neither the cache directory nor its parent "missing" exists; an absent cache directory alone
  // would pass.
  write_config("cache_dir = \"" + (dir_ / "missing/cache").string() + "\"\n");
  dirs_.platform = Platform::Windows;
  CapturedRun run = install({}, true, false);
  EXPECT_EQ(run.code, 5);
  EXPECT_NE(run.out.find("  FAIL  cannot open the service manager: IO error in winapi call\n"
                         "        run it in an elevated PowerShell\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("  FAIL  the parent of cache_dir " + path_display(dir_ / "missing/cache") +
                         " does not exist\n        check root and cache_dir in the configuration\n"),
            std::string::npos);
  EXPECT_TRUE(
      run.out.ends_with("  FAIL  a service named tessaline-watch exists that tessaline did not register\n"
                        "Nothing was changed.\n"));
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(WindowsServiceTest, FailuresAreNotUndoneAndSaySo) {
  // The key has to equal the whole recorded line, /Q included, since a line without an answer
  // succeeds. The grant on the state directory therefore passes and the one on the cache fails.
  runner_.answers["icacls " + path_display(dir_ / "www/tessaline") + " /grant *S-1-5-19:(OI)(CI)M /T /Q"] = {
      5, "  Access is denied.\r\n"};
  CapturedRun icacls = install({}, true, false);
  // The 5 from icacls is not passed on: a failed carry_out gives 1, while the 5 of other tests
  // stands for failed checks.
  EXPECT_EQ(icacls.code, 1);
  EXPECT_EQ(icacls.err, "error: icacls " + path_display(dir_ / "www/tessaline") + ": Access is denied.\n");
  // The directories were made before the grant failed, so step 1 is listed although its access
  // part is incomplete.
  EXPECT_TRUE(icacls.out.ends_with("The steps already made were not undone: 1. create " +
                                   path_display(site_dir()) + " and " + path_display(dir_ / "www/tessaline") +
                                   " (if missing) and give LocalService modify access.\n"))
      << icacls.out;

  // With icacls working again the run gets past the registration, and the failure then leaves two
  // steps in place instead of one.
  runner_.answers.clear();
  manager_.non_crash_works = false;
  CapturedRun actions = install({}, true, false);
  EXPECT_EQ(actions.err, "error: failure actions: IO error in winapi call\n");
  EXPECT_NE(actions.out.find("not undone: 1. create "), std::string::npos);
  EXPECT_NE(actions.out.find("; 2. register the Windows service tessaline-watch (new).\n"),
            std::string::npos);
}

// The fake starts without a registration, so uninstall returns before it builds a plan.
TEST_F(WindowsServiceTest, UninstallNothingToDo) {
  CapturedRun text = uninstall({}, true, false);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "No service named tessaline-watch: nothing to do.\n");
  EXPECT_EQ(uninstall({.json = true}, true, false).out, "");
}

TEST_F(WindowsServiceTest, UninstallStopsAndWaitsThirtyTimesAtMost) {
  manager_.registered = RegisteredService{planned_command_line(), "NT AUTHORITY\\LocalService", true};
  manager_.running = true;
  CapturedRun run = uninstall({}, true, false);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "This will:\n"
            "  1. stop the service tessaline-watch\n"
            "  2. remove the service tessaline-watch\n"
            "It will not remove the configuration, the cache or the state directory.\n"
            "Checking:\n"
            "  ok    running as Administrator\n"
            "  ok    tessaline-watch was registered by service install\n"
            "Done. The configuration, the cache and the state directory were left in place.\n");
  // Uninstall also checks with Create access and then connects for the work itself. The service is
  // opened before the stop, and the deletion follows although the service never reported that it
  // had stopped.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"open manager create", "open manager connect",
                                                      "open for removal", "stop", "delete"}));
  // Each of the 30 queries is followed by a pause, the last one too, hence 30 pauses.
  EXPECT_EQ(manager_.status_queries, 30);
  EXPECT_EQ(slept_, std::vector<std::chrono::seconds>(30, std::chrono::seconds(1)));

  // A service that stops at the third query is waited for twice.
  manager_.status_queries = 0;
  manager_.stops_after = 3;
  slept_.clear();
  EXPECT_EQ(uninstall({}, true, false).code, 0);
  // Queries 1 and 2 say no and are each followed by a pause; query 3 ends the loop before another.
  EXPECT_EQ(slept_.size(), 2u);
}

// One service covers both cases: it is not running, so the plan has no stop step and removal is
// number 1, and it is foreign, so the check refuses it. The plan is printed before the checks
// decide.
TEST_F(WindowsServiceTest, UninstallOfAStoppedOrForeignService) {
  manager_.registered = RegisteredService{"C:\\other\\svc.exe", "LocalSystem", true};
  CapturedRun foreign = uninstall({}, true, false);
  EXPECT_EQ(foreign.code, 5);
  EXPECT_TRUE(foreign.out.starts_with("This will:\n  1. remove the service tessaline-watch\n"));
  EXPECT_NE(foreign.out.find("  FAIL  tessaline-watch was not registered by tessaline\n"), std::string::npos);
  // The refusal comes before carry_out, so the deletion is never reached.
  EXPECT_EQ(std::ranges::count(manager_.calls, "delete"), 0);
}

// The two shortest inputs mark the limit: \\?\C: has six characters and is cut, \\?\C has five and
// stays. The UNC form stays because its prefix is not followed by a drive letter and a colon.
TEST(StripVerbatimPrefix, OnlyADrivePath) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\tess\\watch.toml").string(), "C:\\tess\\watch.toml");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share").string(), "\\\\?\\UNC\\server\\share");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:").string(), "C:");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C").string(), "\\\\?\\C");
  EXPECT_EQ(strip_verbatim_prefix("C:\\x").string(), "C:\\x");
}

TEST(WindowsCommandLine, QuotesAsWindowsProgramsSplit) {
  EXPECT_EQ(windows_command_line("C:\\tess\\tessaline-watch.exe", {"service", "run"}),
            "C:\\tess\\tessaline-watch.exe service run");
  EXPECT_EQ(
      windows_command_line("C:\\Program Files\\tess\\tessaline-watch.exe", {"--config", "C:\\my site\\"}),
      "\"C:\\Program Files\\tess\\tessaline-watch.exe\" --config \"C:\\my site\\\\\"");
  // An empty argument has to appear as "" or it would vanish. In the last one the backslash before
  // the quote is doubled and one more escapes the quote, which makes three.
  EXPECT_EQ(windows_command_line("x", {"", "a\"b", "a\\\"b"}), "x \"\" \"a\\\"b\" \"a\\\\\\\"b\"");
}

// Windows treats both spellings as the same file, but the search does not, so a registration in
// capitals counts as foreign.
TEST(ContainsProgramName, ExactAndCaseSensitive) {
  EXPECT_TRUE(contains_program_name("\"C:\\tess\\tessaline-watch.exe\" service run"));
  EXPECT_FALSE(contains_program_name("C:\\TESS\\TESSALINE-WATCH.EXE"));
}

}  // namespace
}  // namespace tess
