// Runs the built program as a user would, in a scratch directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "watch/dispatch.h"

// The environment of the test process itself. run() starts from a copy of it, so variables such as
// PATH reach the program unless a test replaces them.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// What one run left behind. The exit code stays -1 when the program could not be started or was
// ended by a signal; no real exit status, 0..255, can be mistaken for that.
struct Output {
  int code = -1;
  std::string out, err;
};

// gtest builds a new fixture for each test, so a configuration written by one test is not there
// for the next. Relative names in the tests, in arguments and in watch.toml alike, are meant from
// the scratch directory, since run() starts the program there.
class ProgramTest : public testing::Test {
 protected:
  // The configurations below say root = "site", so that directory exists from the start. The state
  // and cache directories are not made here: the prepare test expects the program to create them.
  void SetUp() override { fs::create_directories(dir_ / "site"); }

  void write(const std::string& name, const std::string& text) { tess::test::write_file(dir_ / name, text); }

  // Runs the program in the scratch directory; TESSALINE_CONFIG is unset
  // unless `env` sets it, and `env` replaces inherited variables.
  Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string key(entry.substr(0, entry.find('=')));
      // A variable named in `env` is left out here and added once below; copied as well, it would
      // stand twice in the block and the program might see the inherited value.
      if (key != "TESSALINE_CONFIG" && !env.contains(key)) environment.push_back(*e);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    args.insert(args.begin(), TESSALINE_BINARY);
    // These vectors hold bare pointers into the strings of `args` and `environment`. Neither may
    // grow once the pointers are taken, which is why the program name is inserted and the
    // variables are added first. Both lists must end in a null pointer.
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    for (std::string& entry : environment) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / ".stdout").string(), err_path = (dir_ / ".stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input gives end of file at once, so a question can never wait for the person
    // running the tests.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the child, in this order, before the program starts; the directory of the
    // test process is untouched. A relative TESSALINE_BINARY would be looked up from the scratch
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    pid_t pid = 0;
    Output output;
    if (posix_spawn(&pid, TESSALINE_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // WEXITSTATUS means something only after a normal exit; a crash is reported as -1 and so
      // fails every comparison with an expected code.
      output.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid has returned: by then the program has ended and its output is
    // complete. Using files rather than pipes also means that much output cannot block the
    // program.
    output.out = tess::test::read_file(out_path);
    output.err = tess::test::read_file(err_path);
    return output;
  }

  tess::test::TempDir dir_{"watch"};
};

// Follows the path in each message about a missing configuration. The tests compare the whole
// text, so a change of wording in the program has to be made here too.
const char* kMissingTail = ": tessaline-watch always reads one (write it, or give one with --config <path>)";

TEST_F(ProgramTest, VersionAndLlmNeedNoConfiguration) {
  Output version = run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("tessaline-watch 1.0.1\ncore 1.0.1, cache layout 3\nlibwebp ")) << version.out;
  EXPECT_EQ(version.err, "");

  Output json = run({"--json", "version"});
  EXPECT_EQ(json.code, 0);
  auto object = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(object["package"], "tessaline-watch");
  EXPECT_EQ(object["cache_layout"], "3");
  EXPECT_TRUE(object["encoders"].contains("aom"));
  EXPECT_EQ(run({"version", "--quiet"}).out, "");

  Output llm = run({"llm", "--json"});
  EXPECT_EQ(llm.code, 0);
  EXPECT_TRUE(llm.out.starts_with("# tessaline-watch — reference for AI agents\n"));
  EXPECT_TRUE(llm.out.ends_with("IIS).\n"));
  EXPECT_NE(llm.out.find("## Exit codes"), std::string::npos);
  EXPECT_EQ(run({"-V"}).out, "tessaline-watch 1.0.1\n");
}

TEST_F(ProgramTest, MissingConfigurationFile) {
  // An empty TESSALINE_CONFIG counts as unset and the default path is taken. The test relies on
  // the machine having no file at that path.
  Output text = run({"status"}, {{"TESSALINE_CONFIG", ""}});
  EXPECT_EQ(text.code, 2);
  EXPECT_EQ(text.err, std::string("error: no configuration file /etc/tessaline/watch.toml") + kMissingTail + "\n");
  EXPECT_EQ(text.out, "");

  // No command at all means the watcher, which needs the configuration as well. With --json the
  // error moves to standard output as an object that repeats the exit code.
  Output json = run({"--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.out, "{\"error\":\"no configuration file /etc/tessaline/watch.toml" + std::string(kMissingTail) +
                          "\",\"exit_code\":2}\n");

  // A missing file is named as it was given, not made absolute.
  Output relative = run({"check", "--config", "none.toml"});
  EXPECT_EQ(relative.code, 2);
  EXPECT_EQ(relative.err, std::string("error: no configuration file none.toml") + kMissingTail + "\n");
}

TEST_F(ProgramTest, ConfigOptionBeatsTheEnvironment) {
  Output from_env = run({"status"}, {{"TESSALINE_CONFIG", "env.toml"}});
  EXPECT_EQ(from_env.err, std::string("error: no configuration file env.toml") + kMissingTail + "\n");
  Output from_option = run({"status", "--config", "option.toml"}, {{"TESSALINE_CONFIG", "env.toml"}});
  EXPECT_EQ(from_option.err, std::string("error: no configuration file option.toml") + kMissingTail + "\n");
}

TEST_F(ProgramTest, ConfigurationErrorNamesTheFileTwice) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\njobs = 0\n");
  Output output = run({"status"}, {{"TESSALINE_CONFIG", "watch.toml"}});
  EXPECT_EQ(output.code, 2);
  // A file that exists is named by its canonical path, though the variable held the relative
  // "watch.toml". Resolving it here too keeps the test right when the temporary directory is
  // reached through a link.
  const std::string path = fs::canonical(dir_ / "watch.toml").string();
  EXPECT_TRUE(output.err.starts_with("error: " + path + ": configuration: " + path + ": ")) << output.err;
  EXPECT_EQ(output.out, "");
}

TEST_F(ProgramTest, UnreadableConfigurationIsAnIoError) {
  // A directory in the place of the file exists but cannot be read as one, which gives 1 and not
  // the 2 of a missing file. Unlike removed permissions, this also fails for root.
  fs::create_directories(dir_ / "watch.toml");
  Output output = run({"prepare", "--config", "watch.toml"});
  EXPECT_EQ(output.code, 1);
  const std::string path = fs::canonical(dir_ / "watch.toml").string();
  EXPECT_TRUE(output.err.starts_with("error: " + path + ": " + path + ": ")) << output.err;
}

TEST_F(ProgramTest, UsageErrorsExitTwoWithEmptyStdout) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\n");
  // Exit code 2 alone would not tell these from a missing configuration. The case with --json
  // does: a usage error leaves standard output empty even then, while a configuration error prints
  // its object there. Each case needs at least two arguments, as the failure text reads args[1].
  for (std::vector<std::string> args : {std::vector<std::string>{"gen", "apache"},
                                        {"--jobs", "-1"},
                                        {"--jobs", "0x10"},
                                        {"--json", "gen"},
                                        {"service", "--config", "watch.toml"},
                                        {"status", "--config", "watch.toml", "--json=false"}}) {
    Output output = run(args);
    EXPECT_EQ(output.code, 2) << args[0] << " " << args[1];
    EXPECT_EQ(output.out, "") << args[0];
    EXPECT_FALSE(output.err.empty()) << args[0];
  }
  Output service = run({"service"});
  EXPECT_NE(service.err.find("install"), std::string::npos);
  EXPECT_EQ(run({"--help"}).code, 0);
}

TEST_F(ProgramTest, CommandsNotInThisBuildSayWhich) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  // The command line takes --jobs 0: the run gets as far as the watcher's own message and exits
  // with 1, not with the 2 of a usage error.
  Output watcher = run({"--config", "watch.toml", "--jobs", "0"});
  EXPECT_EQ(watcher.code, 1);
  EXPECT_EQ(watcher.err, "error: the watcher is not available in this build\n");
  Output watcher_json = run({"--json", "--config", "watch.toml"});
  EXPECT_EQ(watcher_json.out, "{\"error\":\"the watcher is not available in this build\",\"exit_code\":1}\n");
  Output check = run({"check", "--json"}, {{"TESSALINE_CONFIG", "watch.toml"}});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.out, "{\"error\":\"check is not available in this build\",\"exit_code\":1}\n");
  // --jobs is read by the watcher only; status takes it and goes on.
  Output status = run({"status", "--jobs", "+3", "--config", "watch.toml"});
  // Code 1 with the message of status shows that "+3" was accepted as a number; refused, it would
  // have given 2.
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "error: status is not available in this build\n");
}

TEST_F(ProgramTest, ServiceCommandsAtAConsole) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  Output run_service = run({"service", "run", "--config", "watch.toml"});
  EXPECT_EQ(run_service.code, 1);
  EXPECT_EQ(run_service.err,
            "error: not started by the service manager: there is no Windows service manager on this system\n");
  // Without --yes and without a terminal to ask, the plan is shown and nothing changes.
  if (fs::exists("/usr/lib/systemd/system/tessaline-watch.service")) GTEST_SKIP() << "a package installed it";
  // Declining for want of a terminal has an exit code of its own, 5, and the plan still goes to
  // standard output.
  Output install = run({"service", "install", "--config", "watch.toml"});
  EXPECT_EQ(install.code, 5);
  EXPECT_TRUE(install.out.starts_with("This will:\n"));
  EXPECT_TRUE(install.out.ends_with(
      "No terminal to ask: nothing was changed. Run it again with --yes to proceed (or --dry-run to check).\n"));
}

TEST(ClampExitCode, IntoTheProcessRange) {
  // The system keeps only the low eight bits of an exit status, so 256 passed on as it is would
  // arrive as 0, a success. It becomes 255 instead, and negative values become 0.
  const std::pair<int, int> cases[] = {{0, 0}, {5, 5}, {255, 255}, {256, 255}, {INT_MAX, 255}, {-1, 0}, {INT_MIN, 0}};
  for (const auto& [code, clamped] : cases) EXPECT_EQ(tess::clamp_exit_code(code), clamped) << code;
}

TEST_F(ProgramTest, PrepareHandsTheDirectoriesToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  // The program prints canonical paths, so the expected lines are built from one.
  const std::string base = fs::canonical(dir_.path()).string();
  const std::string state = base + "/state", cache = base + "/site/tessaline";
  // The tests may themselves run under systemd and inherit INVOCATION_ID. Set to the empty string,
  // it counts as absent.
  const std::map<std::string, std::string> by_hand = {{"INVOCATION_ID", ""}};

  Output text = run({"prepare", "--config", "watch.toml", "--user", "nobody"}, by_hand);
  EXPECT_EQ(text.code, 0) << text.err;
  // Both directories are created before either is handed over, and the lines keep that order.
  EXPECT_EQ(text.out, "created " + state + "\ncreated " + cache + "\nhanded " + state +
                          " over to nobody\nhanded " + cache + " over to nobody\n");
  for (const std::string& dir : {state, cache}) {
    struct stat info{};
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    // 65534 is the user id expected for nobody; a system that numbers this user otherwise fails
    // here.
    EXPECT_EQ(info.st_uid, 65534u) << dir;
  }
  // Nothing created and cache_dir not among the handed-over paths: no lines.
  EXPECT_EQ(run({"prepare", "--config", "watch.toml", "--user", "nobody"}, by_hand).out, "");
  // Makes the next run create the directory again, to show that --quiet drops the lines but not
  // the work.
  fs::remove(cache);
  EXPECT_EQ(run({"prepare", "--quiet", "--config", "watch.toml", "--user", "nobody"}, by_hand).out, "");
  EXPECT_TRUE(fs::is_directory(cache));

  // Without --user: $USER when systemd started the command, else the web server's user.
  const struct {
    std::map<std::string, std::string> env;
    std::string user;
  } cases[] = {
      {{{"INVOCATION_ID", "4f2e"}, {"USER", "nobody"}}, "nobody"},
      {{{"INVOCATION_ID", ""}, {"USER", "nobody"}}, "www-data"},
      {{{"INVOCATION_ID", "4f2e"}, {"USER", ""}}, "www-data"},
  };
  // $USER counts only when INVOCATION_ID is not empty, and an empty $USER falls back to www-data
  // as well. Both directories exist by now, so "created" is empty in each case and only the state
  // directory is handed over again.
  for (const auto& c : cases) {
    Output json = run({"--json", "prepare", "--config", "watch.toml"}, c.env);
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out, "{\n  \"created\": [],\n  \"handed_over\": [\n    \"" + state +
                            "\"\n  ],\n  \"user\": \"" + c.user + "\"\n}\n");
  }
}

}  // namespace
