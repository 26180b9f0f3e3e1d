// Runs the built program as a user would, in a scratch directory.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "program/dispatch.h"
#include "program/testing/run_program.h"

namespace {

namespace fs = std::filesystem;

using tess::test::Output;

// Gives each test a fresh scratch directory holding an empty site folder, which the configurations
// name as their root. The program runs inside it, so relative paths such as watch.toml and state
// resolve there.
class ProgramTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "site"); }

  void write(const std::string& name, const std::string& text) { tess::test::write_file(dir_ / name, text); }

  // Runs the program in the scratch directory.
  Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return tess::test::run_program(dir_.path(), std::move(args), env);
  }

  tess::test::TempDir dir_{"watch"};
};

// The shared end of the message for a missing file. Tests put the path in front, since that part
// shows which file was chosen.
const char* kMissingTail = ": tessaline-watch always reads one (write it, or give one with --config <path>)";

// No watch.toml is written, so success proves that neither command loads a configuration.
TEST_F(ProgramTest, VersionAndLlmNeedNoConfiguration) {
  Output version = run({"version"});
  EXPECT_EQ(version.code, 0);
  // Only the beginning is compared, as the encoder versions that follow depend on the libraries
  // built in.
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
  // The reference stays Markdown even with --json. Checking its last words as well catches a text
  // that was cut short.
  EXPECT_TRUE(llm.out.starts_with("# tessaline-watch — reference for AI agents\n"));
  EXPECT_TRUE(llm.out.ends_with("IIS).\n"));
  EXPECT_NE(llm.out.find("## Exit codes"), std::string::npos);
  EXPECT_EQ(run({"-V"}).out, "tessaline-watch 1.0.1\n");
}

TEST_F(ProgramTest, MissingConfigurationFile) {
  // An empty TESSALINE_CONFIG counts as unset, so the default path is used. The test relies on the
  // machine having no file there.
  Output text = run({"status"}, {{"TESSALINE_CONFIG", ""}});
  EXPECT_EQ(text.code, 2);
  EXPECT_EQ(text.err, std::string("error: no configuration file /etc/tessaline/watch.toml") + kMissingTail + "\n");
  EXPECT_EQ(text.out, "");

  // Without a subcommand this is the watcher. It returns because loading the configuration fails
  // before anything is started. In JSON mode the error goes to stdout.
  Output json = run({"--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.out, "{\"error\":\"no configuration file /etc/tessaline/watch.toml" + std::string(kMissingTail) +
                          "\",\"exit_code\":2}\n");

  // A relative path appears in the message as it was typed.
  Output relative = run({"check", "--config", "none.toml"});
  EXPECT_EQ(relative.code, 2);
  EXPECT_EQ(relative.err, std::string("error: no configuration file none.toml") + kMissingTail + "\n");
}

TEST_F(ProgramTest, ConfigOptionBeatsTheEnvironment) {
  // Neither file exists; the name in the error tells which source won.
  Output from_env = run({"status"}, {{"TESSALINE_CONFIG", "env.toml"}});
  EXPECT_EQ(from_env.err, std::string("error: no configuration file env.toml") + kMissingTail + "\n");
  Output from_option = run({"status", "--config", "option.toml"}, {{"TESSALINE_CONFIG", "env.toml"}});
  EXPECT_EQ(from_option.err, std::string("error: no configuration file option.toml") + kMissingTail + "\n");
}

TEST_F(ProgramTest, ConfigurationErrorNamesTheFileTwice) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\njobs = 0\n");
  Output output = run({"status"}, {{"TESSALINE_CONFIG", "watch.toml"}});
  EXPECT_EQ(output.code, 2);
  // Unlike a missing file, an existing one is reported by its resolved path, so the expected text
  // has to be canonical too.
  const std::string path = fs::canonical(dir_ / "watch.toml").string();
  EXPECT_TRUE(output.err.starts_with("error: " + path + ": configuration: " + path + ": ")) << output.err;
  EXPECT_EQ(output.out, "");
}

TEST_F(ProgramTest, MessagesKeepTheirNulCharacters) {
  using namespace std::string_literals;
  const std::string head = "form = \"watch\"\nroot = \"site\"\n";
  // The doubled backslash writes the TOML escape itself, so the zero character only arises when
  // the file is parsed. The message must then carry it through without ending there, as a C string
  // would.
  write("escaped.toml", head + "extensions = [\"jp\\u0000g\"]\n");
  Output escaped = run({"status", "--config", "escaped.toml"});
  EXPECT_EQ(escaped.code, 2);
  EXPECT_TRUE(escaped.err.ends_with(": extensions: jp\0g is not a supported input (jpg, jpeg, jpe, jfif, png, gif)\n"s))
      << escaped.err;
  Output json = run({"status", "--json", "--config", "escaped.toml"});
  EXPECT_NE(json.out.find("extensions: jp\\u0000g is not"), std::string::npos) << json.out;

  // Here the zero byte is in the file, which makes it a syntax error. head has two lines, so the
  // quoted source line is number 3. The s suffix keeps the literal's text after the zero.
  write("raw.toml", head + "extensions = [\"jp\0g\"]\n"s);
  Output raw = run({"status", "--config", "raw.toml"});
  EXPECT_EQ(raw.code, 2);
  EXPECT_NE(raw.err.find("3 | extensions = [\"jp\0g\"]\n"s), std::string::npos) << raw.err;
  EXPECT_TRUE(raw.err.ends_with("^\ninvalid control character in string\n")) << raw.err;
}

TEST_F(ProgramTest, UnreadableConfigurationIsAnIoError) {
  // A directory in the file's place exists but cannot be read as a file, even by root, which a
  // permission change would not achieve. The result is 1, a runtime error, instead of the 2 for a
  // bad configuration.
  fs::create_directories(dir_ / "watch.toml");
  Output output = run({"prepare", "--config", "watch.toml"});
  EXPECT_EQ(output.code, 1);
  const std::string path = fs::canonical(dir_ / "watch.toml").string();
  EXPECT_TRUE(output.err.starts_with("error: " + path + ": " + path + ": ")) << output.err;
}

TEST_F(ProgramTest, UsageErrorsExitTwoWithEmptyStdout) {
  // A valid configuration is present because a missing one also exits with 2 and would hide the
  // reason under test.
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"gen", "apache"},
                                        {"--jobs", "-1"},
                                        {"--jobs", "0x10"},
                                        {"--json", "gen"},
                                        {"service", "--config", "watch.toml"},
                                        {"status", "--config", "watch.toml", "--json=false"}}) {
    Output output = run(args);
    // The failure message reads args[1], so each list above needs at least two entries.
    EXPECT_EQ(output.code, 2) << args[0] << " " << args[1];
    EXPECT_EQ(output.out, "") << args[0];
    EXPECT_FALSE(output.err.empty()) << args[0];
  }
  Output service = run({"service"});
  EXPECT_NE(service.err.find("install"), std::string::npos);
  EXPECT_EQ(run({"--help"}).code, 0);
}

TEST_F(ProgramTest, StatusTakesTheWatchersJobsOption) {
  // state_dir keeps the state in the scratch directory and away from the system's own.
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  // --jobs is read by the watcher only; status takes it and goes on.
  Output status = run({"status", "--jobs", "+3", "--config", "watch.toml"});
  EXPECT_EQ(status.code, 0) << status.err;
}

TEST_F(ProgramTest, ServiceCommandsAtAConsole) {
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  // Expects a system without the Windows service manager, where service run fails with 1 after
  // loading the configuration.
  Output run_service = run({"service", "run", "--config", "watch.toml"});
  EXPECT_EQ(run_service.code, 1);
  EXPECT_EQ(run_service.err,
            "error: not started by the service manager: there is no Windows service manager on this system\n");
  // Without --yes and without a terminal to ask, the plan is shown and nothing changes.
  if (fs::exists("/usr/lib/systemd/system/tessaline-watch.service")) GTEST_SKIP() << "a package installed it";
  Output install = run({"service", "install", "--config", "watch.toml"});
  // 5 is the code for a service command that changed nothing; the plan is still printed before the
  // closing line.
  EXPECT_EQ(install.code, 5);
  EXPECT_TRUE(install.out.starts_with("This will:\n"));
  EXPECT_TRUE(install.out.ends_with(
      "No terminal to ask: nothing was changed. Run it again with --yes to proceed (or --dry-run to check).\n"));
}

TEST(ClampExitCode, IntoTheProcessRange) {
  // Covers both sides of each limit: 255 stays, 256 is the first value cut to 255, and -1 the
  // first raised to 0. The int extremes must not overflow.
  const std::pair<int, int> cases[] = {{0, 0}, {5, 5}, {255, 255}, {256, 255}, {INT_MAX, 255}, {-1, 0}, {INT_MIN, 0}};
  for (const auto& [code, clamped] : cases) EXPECT_EQ(tess::clamp_exit_code(code), clamped) << code;
}

TEST_F(ProgramTest, PrepareHandsTheDirectoriesToTheUser) {
  // Giving a directory to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories over";
  write("watch.toml", "form = \"watch\"\nroot = \"site\"\nstate_dir = \"state\"\n");
  const std::string base = fs::canonical(dir_.path()).string();
  // The configuration sets no cache_dir, so the cache is expected at its default place inside the
  // root.
  const std::string state = base + "/state", cache = base + "/site/tessaline";
  // prepare_user treats an empty INVOCATION_ID as unset, which stands for a start by hand.
  const std::map<std::string, std::string> by_hand = {{"INVOCATION_ID", ""}};

  Output text = run({"prepare", "--config", "watch.toml", "--user", "nobody"}, by_hand);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "created " + state + "\ncreated " + cache + "\nhanded " + state +
                          " over to nobody\nhanded " + cache + " over to nobody\n");
  for (const std::string& dir : {state, cache}) {
    // lstat looks at the entry itself, so a symbolic link would not pass for the directory it
    // points to. The uid 65534 below is that of nobody.
    struct stat info{};
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << dir;
  }
  // Nothing created and cache_dir not among the handed-over paths: no lines.
  EXPECT_EQ(run({"prepare", "--config", "watch.toml", "--user", "nobody"}, by_hand).out, "");
  // Removes the empty cache directory so that the next run has something to create. That run must
  // stay silent under --quiet and still do the work.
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
  for (const auto& c : cases) {
    Output json = run({"--json", "prepare", "--config", "watch.toml"}, c.env);
    EXPECT_EQ(json.code, 0) << json.err;
    // Both directories exist by now, so created is empty. The state directory is listed as handed
    // over although the text form prints nothing for it. The comparison also fixes the key order
    // and the indentation.
    EXPECT_EQ(json.out, "{\n  \"created\": [],\n  \"handed_over\": [\n    \"" + state +
                            "\"\n  ],\n  \"user\": \"" + c.user + "\"\n}\n");
  }
}

}  // namespace
