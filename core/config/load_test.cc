/*
 * Exercises the way from a command's option and environment to a loaded configuration, with the
 * exact messages and exit codes of each failure. LoadTest gives each test its own temporary
 * directory and a PlatformDirs that points into it, and load() passes a made-up environment to
 * load_site_config, so most cases do not depend on the machine's settings. The exceptions are the
 * test that sets the real process variable and the one that loads the example file with the
 * platform's own directories.
 */
#include "core/config/load.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// The root comes from a macro that the build has to define.
const fs::path kTestdata = fs::path(TESSALINE_TESTDATA) / "config/testdata";
const std::string kAlwaysReads = ": tessaline-watch always reads one (write it, or give one with --config <path>)";

EnvLookup fake_env(std::map<std::string, std::string> values) {
  // The map is captured by value, so the lookup stays valid after fake_env has returned.
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

class LoadTest : public ::testing::Test {
 protected:
  // Only names the directories and creates neither, so the default `etc/watch.toml` is missing
  // until a test writes it. A test may change dirs_.platform before it calls load().
  void SetUp() override { dirs_ = {dir_ / "etc", dir_ / "state", Platform::Linux}; }

  fs::path write(const std::string& name, std::string_view text) {
    const fs::path path = dir_ / name;
    test::write_file(path, text);
    return path;
  }

  std::expected<LoadedConfig, CommandFailure> load(std::optional<fs::path> option,
                                                    std::map<std::string, std::string> env = {}) {
    return load_site_config(option, dirs_, fake_env(std::move(env)));
  }

  test::TempDir dir_{"load"};
  PlatformDirs dirs_;
};

TEST_F(LoadTest, SearchOrderOfTheConfigurationPath) {
  auto found = resolve_config_path(Form::Watch, fs::path("a.toml"), dirs_, fake_env({{"TESSALINE_CONFIG", "/b"}}));
  EXPECT_EQ(found.path, "a.toml");
  EXPECT_EQ(found.source, ConfigSource::Option);
  found = resolve_config_path(Form::Watch, std::nullopt, dirs_, fake_env({{"TESSALINE_CONFIG", "/b"}}));
  EXPECT_EQ(found.path, "/b");
  EXPECT_EQ(found.source, ConfigSource::Environment);
  // A variable that is set but empty counts as not given, so the search goes on to the default.
  found = resolve_config_path(Form::Watch, std::nullopt, dirs_, fake_env({{"TESSALINE_CONFIG", ""}}));
  EXPECT_EQ(found.path, dir_ / "etc/watch.toml");
  EXPECT_EQ(found.source, ConfigSource::Default);
  // The proxy form looks for the server's file.
  EXPECT_EQ(resolve_config_path(Form::Proxy, std::nullopt, dirs_, fake_env({})).path, dir_ / "etc/server.toml");
  EXPECT_EQ(default_config_file_name(Form::Batch), "batch.toml");
  EXPECT_EQ(default_config_file_name(Form::Nginx), "tessaline.toml");
}

TEST_F(LoadTest, MissingFileMessages) {
  const std::string default_path = (dir_ / "etc/watch.toml").string();
  auto loaded = load(std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().exit_code, 2);
  EXPECT_EQ(loaded.error().message, "no configuration file " + default_path + kAlwaysReads);

  dirs_.platform = Platform::FreeBSD;
  EXPECT_EQ(load(std::nullopt).error().message,
            "no configuration file " + default_path + kAlwaysReads + "; copy " + default_path + ".sample to start");
  // The path appears as it was given, still relative. The platform is still FreeBSD here, so the
  // absent `.sample` hint shows that only the default location gets it.
  EXPECT_EQ(load(fs::path("missing/watch.toml")).error().message,
            "no configuration file missing/watch.toml" + kAlwaysReads);
  EXPECT_EQ(load(std::nullopt, {{"TESSALINE_CONFIG", "/nowhere.toml"}}).error().message,
            "no configuration file /nowhere.toml" + kAlwaysReads);
}

TEST_F(LoadTest, UnreadableFileIsAnIoError) {
  // A directory passes the existence check and can be opened, but reading it fails, which is error
  // 21 on Linux.
  fs::create_directories(dir_ / "conf.toml");
  auto loaded = load(dir_ / "conf.toml");
  ASSERT_FALSE(loaded);
  const std::string path = (dir_ / "conf.toml").string();
  EXPECT_EQ(loaded.error().exit_code, 1);
  // The path shows twice: once from the I/O error itself and once put in front by
  // load_site_config.
  EXPECT_EQ(loaded.error().message, path + ": " + path + ": Is a directory (os error 21)");

  // In UTF-8 the byte E9 starts a sequence of three bytes, but a plain quote follows it, so the
  // text is not valid.
  fs::path latin1 = write("latin1.toml", "root = \"/caf\xE9\"\n");
  loaded = load(latin1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().exit_code, 1);
  EXPECT_EQ(loaded.error().message, latin1.string() + ": " + latin1.string() + ": stream did not contain valid UTF-8");
}

// The address space the process uses now, in bytes.
rlim_t current_address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmSize is given in units of 1024 bytes. stoull skips the blanks before the number and stops
    // at the unit after it.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  // No such line gives 0, which the caller's assertion turns into a failed test.
  return 0;
}

TEST_F(LoadTest, FileTooLargeToHoldIsAnIoErrorNotACrash) {
  const rlim_t now = current_address_space();
  ASSERT_GT(now, 0u);
  const auto load_endless_file = [&] {
    // Leaves 128 * 2^20 = 134217728 bytes above present use, enough to start reading and little
    // enough to run out soon.
    const rlim_t cap = now + (rlim_t{128} << 20);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    // /dev/zero never reports an end, so the text grows until an allocation fails.
    auto config = load_config_with_dirs(Form::Watch, "/dev/zero", dirs_);
    const bool io = !config && config.error().kind == ErrorKind::Io &&
                    fmt_core_error(config.error()) == "/dev/zero: out of memory";
    // Leaves at once without running destructors or exit handlers, and the exit code carries the
    // verdict to the parent.
    std::_Exit(io ? 0 : 1);
  };
  // The statement runs in a child process, so the lowered limit does not reach the tests that
  // follow.
  EXPECT_EXIT(load_endless_file(), testing::ExitedWithCode(0), "");
}

TEST_F(LoadTest, ParseErrorNamesThePathTwice) {
  const fs::path path = kTestdata / "bad_avif_quality.toml";
  auto loaded = load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().exit_code, 2);
  // One path comes from load_unguarded and the other from load_site_config; the word
  // "configuration" between them comes from the error's kind.
  EXPECT_EQ(loaded.error().message,
            path.string() + ": configuration: " + path.string() +
                ": TOML parse error at line 4, column 11\n"
                "  |\n"
                "4 | quality = -5\n"
                "  |           ^^\n"
                "invalid value: integer `-5`, expected u32");
}

TEST_F(LoadTest, BuildAndValidationErrorsNameThePathTwice) {
  // 1.5 is a valid float, so reading accepts it and the range check at the end of build_config
  // refuses it.
  fs::path path = write("watch.toml", "root = \"/srv\"\nmin_saving = 1.5\n");
  auto loaded = load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().exit_code, 2);
  EXPECT_EQ(loaded.error().message,
            path.string() + ": configuration: " + path.string() + ": min_saving must be in [0, 1), got 1.5");

  // Overwrites the same file, so `path` stays valid for the second case.
  write("watch.toml", "root = \"/srv\"\nlisten = \"127.0.0.1:8090\"\n");
  EXPECT_EQ(load(path).error().message,
            path.string() + ": configuration: " + path.string() +
                ": `listen` is a setting of tessaline-server; watch does not read it (remove it)");
}

TEST_F(LoadTest, RelativePathsResolveAgainstTheFile) {
  fs::path path = write("conf/watch.toml",
                        "root = \"site\"\nstate_dir = \"state\"\nmin_free = \"0\"\n[log]\nfile = \"logs/w.log\"\n");
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // The text is relative and has a "." in it; the path kept in the result must be absolute and
  // without that step.
  auto loaded = load(fs::path("conf/./watch.toml"));
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // leave the process in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->config_path, path);
  EXPECT_EQ(loaded->source, ConfigSource::Option);
  EXPECT_EQ(loaded->config.root, dir_ / "conf/site");
  EXPECT_EQ(loaded->config.state_dir, dir_ / "conf/state");
  EXPECT_EQ(loaded->config.log.file, dir_ / "conf/logs/w.log");
  EXPECT_FALSE(loaded->state_dir_fallback);
  EXPECT_FALSE(loaded->root_override);
}

TEST_F(LoadTest, EnvironmentSource) {
  fs::path path = write("w.toml", "root = \"/srv/www\"\n");
  auto loaded = load(std::nullopt, {{"TESSALINE_CONFIG", path.string()}});
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->source, ConfigSource::Environment);
  // The site name comes from the root, `/srv/www` giving `srv-www`, and the state directory lies
  // below that name.
  EXPECT_EQ(loaded->config.state_dir, dir_ / "state/srv-www/state");
}

TEST_F(LoadTest, EmptyProcessVariableIsIgnored) {
  ASSERT_EQ(setenv("TESSALINE_CONFIG", "", 1), 0);
  // The overload without a lookup reads the real process environment, which fake_env cannot reach.
  EXPECT_EQ(resolve_config_path(Form::Watch, std::nullopt, dirs_).source, ConfigSource::Default);
  ASSERT_EQ(setenv("TESSALINE_CONFIG", "/from/env.toml", 1), 0);
  EXPECT_EQ(resolve_config_path(Form::Watch, std::nullopt, dirs_).path, "/from/env.toml");
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("TESSALINE_CONFIG");
}

TEST(LoadConfig, RepositoryExampleLoads) {
  const fs::path example = fs::path(TESSALINE_TESTDATA) / "../example/watch.toml";
  // Uses the directories of the platform the test runs on, not those of the fixture.
  auto config = load_config(Form::Watch, example);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->form, Form::Watch);
  EXPECT_TRUE(config->root.is_absolute());
}

}  // namespace
}  // namespace tess
