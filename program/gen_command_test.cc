// `gen` through the program: what it writes with --out, and the refusals
// that end it with exit code 2 and nothing generated.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/shell.h"
#include "core/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tess::test::sh_quote;

// Each test gets a scratch directory of its own. The helpers write a configuration into it and run
// the built program through a shell, so exit status, standard output and standard error can be
// checked apart.
class GenCommand : public testing::Test {
 protected:
  // A configuration file at `name` below the scratch directory.
  fs::path config(const std::string& name, const std::string& root, const std::string& extra = "") {
    fs::path path = dir_ / name;
    // The values go into the TOML strings unescaped, so a backslash sequence in `root` is decoded
    // when the program loads the file. `extra` follows as complete lines.
    tess::test::write_file(path, "form = \"watch\"\nroot = \"" + root + "\"\nstate_dir = \"" + (dir_ / "state").string() +
                                     "\"\n" + extra);
    return path;
  }

  // `args` reaches the shell unquoted, so it can hold several words and its own quoting; a caller
  // must quote the paths it puts there.
  tess::test::ShellResult gen(const fs::path& config, const std::string& args) {
    return tess::test::run_shell(sh_quote(TESSALINE_BINARY) + " gen " + args + " --config " + sh_quote(config.string()));
  }

  tess::test::TempDir dir_{"gen"};
};

TEST_F(GenCommand, WritesEveryTargetWithOut) {
  fs::path site = config("watch.toml", (dir_ / "www").string());
  // Not created here: the first run has to make the directory.
  fs::path out = dir_ / "out";
  // The files stand in the order of their "wrote" lines: nginx --split reports the map first, then
  // the location file.
  const std::pair<const char*, std::vector<const char*>> targets[] = {
      {"nginx", {"tessaline.conf"}},
      {"nginx --split", {"tessaline-map.conf", "tessaline-location.conf"}},
      {"htaccess --base blog", {".htaccess.tessaline"}},
      {"iis", {"web.config.tessaline"}},
      {"systemd --user nobody", {"tessaline-watch.service"}},
  };
  for (const auto& [target, files] : targets) {
    tess::test::ShellResult run = gen(site, std::string(target) + " --out " + sh_quote(out.string()));
    EXPECT_EQ(run.status, 0) << target << run.err;
    std::string wrote;
    for (const char* file : files) wrote += "wrote " + (out / file).string() + "\n";
    EXPECT_EQ(run.out, wrote);
    for (const char* file : files) EXPECT_GT(fs::file_size(out / file), 0u) << file;
  }
  EXPECT_NE(tess::test::read_file(out / "tessaline-watch.service").find("User=nobody\n"), std::string::npos);
}

TEST_F(GenCommand, RefusesWhatWouldChangeTheGeneratedText) {
  const std::string www = (dir_ / "www").string();
  // The file receives a backslash and an n, which TOML reads as a line feed within root.
  fs::path line_feed = config("lf.toml", www + "\\nreturn 410;");
  // Beside www, so outside the root, with a character that starts a variable in nginx.
  fs::path outside_dollar = config("dollar.toml", www, "cache_dir = \"" + (dir_ / "c$x").string() + "\"\n");
  fs::path blank_prefix = config("blank.toml", www, "cache_dir = \"" + www + "/my cache\"\n");
  fs::path outside = config("outside.toml", www, "cache_dir = \"" + (dir_ / "cache").string() + "\"\n");
  fs::create_directories(dir_ / "a\nb");
  // Here the line feed is a real one in the path of the configuration file, while root itself is
  // plain.
  fs::path line_feed_config = config("a\nb/watch.toml", www);
  const std::pair<fs::path, const char*> refused[] = {
      {line_feed, "nginx"},       {line_feed, "nginx --split"}, {line_feed, "htaccess"},
      {line_feed, "iis"},         {line_feed_config, "systemd"}, {outside_dollar, "nginx"},
      {blank_prefix, "nginx"},    {blank_prefix, "htaccess"},   {blank_prefix, "iis"},
      {outside, "htaccess"},      {outside, "iis"},
      {config("base.toml", www), "htaccess --base 'my blog'"},
  };
  // An empty standard output shows that a refusal comes before the first generated byte.
  for (const auto& [site, target] : refused) {
    tess::test::ShellResult run = gen(site, target);
    EXPECT_EQ(run.status, 2) << target << " " << site;
    EXPECT_EQ(run.out, "") << target << " " << site;
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
  // The message shows the line feed escaped again, so it stays on one line.
  EXPECT_EQ(gen(line_feed, "nginx").err,
            "error: root \"" + www + "\\nreturn 410;\" holds a control character, which a generated text cannot "
            "carry safely\n");
  // A cache outside the root is served by nginx through an internal location.
  EXPECT_EQ(gen(outside, "nginx").status, 0);
}

// A full disk under the redirected output is a failure, not an empty file
// reported as success.
TEST_F(GenCommand, OutputThatCannotBeWrittenFailsTheCommand) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::path site = config("watch.toml", (dir_ / "www").string());
  for (const char* command : {"gen nginx", "gen nginx --split", "gen systemd", "status", "version"}) {
    // The redirection takes standard output only; the message still arrives through standard
    // error.
    tess::test::ShellResult run = tess::test::run_shell(sh_quote(TESSALINE_BINARY) + " " + command + " --config " +
                                                        sh_quote(site.string()) + " >/dev/full");
    // A failed write ends with 1, a refused configuration with 2.
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err, "error: standard output: No space left on device (os error 28)\n") << command;
  }
}

}  // namespace
