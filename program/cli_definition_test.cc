/*
 * Feeds argument lists to the parser in-process and checks what comes back: a filled Cli, or an
 * exit code plus the text printed on the way. Accepted command lines go through parsed, and
 * printed help through help_of. Tests of refused input call parse_cli themselves, because they
 * need the error value as well as both output streams. The parser writes straight to the process's
 * stdout and stderr, so each check of its text has to start a capture before the call and end it
 * afterwards.
 */
#include "program/cli_definition.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// A refused command line is recorded as a test failure without stopping the test, and the caller
// gets a default Cli, which has no command.
Cli parsed(std::vector<std::string> args) {
  auto cli = parse_cli(args);
  EXPECT_TRUE(cli.has_value());
  return cli ? *cli : Cli{};
}

// The upper limit is exact: 18446744073709551615 is the largest 64-bit value and passes, while one
// more is refused instead of wrapping to 0. Zero is valid here; run_watcher is what later turns it
// into 1.
TEST(ParseJobs, DecimalDigitsAfterAnOptionalPlus) {
  EXPECT_EQ(parse_jobs("3"), 3u);
  EXPECT_EQ(parse_jobs("+3"), 3u);
  EXPECT_EQ(parse_jobs("0"), 0u);
  EXPECT_EQ(parse_jobs("18446744073709551615"), UINT64_MAX);
  // Each text breaks one rule: no digits, a sign without digits, a minus, a hex prefix, a space on
  // either side, an exponent, a value one past the limit, a second sign.
  for (const char* bad : {"", "+", "-1", "0x10", " 3", "3 ", "1e3", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(parse_jobs(bad)) << bad;
  }
}

TEST(ParseCli, GlobalOptionsBeforeOrAfterAnySubcommand) {
  // Both lists must give the same result, so one body checks the two positions, the short and long
  // spelling of quiet, and 4 with and without its plus.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "-q", "--config", "a.toml", "--jobs", "+4", "status"},
        std::vector<std::string>{"status", "--json", "--quiet", "--config", "a.toml", "--jobs", "4"}}) {
    Cli cli = parsed(args);
    EXPECT_TRUE(cli.json);
    EXPECT_TRUE(cli.quiet);
    EXPECT_EQ(cli.config, std::filesystem::path("a.toml"));
    EXPECT_EQ(cli.jobs, 4u);
    // An ASSERT, since the next line dereferences the command.
    ASSERT_TRUE(cli.command);
    EXPECT_TRUE(std::holds_alternative<Cli::Status>(*cli.command));
  }
  // Two subcommands deep, --json still sets the field of Cli itself, while --yes and --user land
  // in Install.
  Cli cli = parsed({"service", "install", "--json", "--yes", "--user", "www"});
  EXPECT_TRUE(cli.json);
  auto& install = std::get<Cli::Install>(std::get<Cli::Service>(*cli.command).action);
  EXPECT_TRUE(install.yes);
  EXPECT_FALSE(install.dry_run);
  EXPECT_EQ(install.user, "www");
}

// An absent command is what run_command takes as the watcher. An absent jobs differs from 0: it
// leaves the configured number in force.
TEST(ParseCli, NoSubcommandRunsTheWatcher) {
  Cli cli = parsed({});
  EXPECT_FALSE(cli.command);
  EXPECT_FALSE(cli.config);
  EXPECT_FALSE(cli.jobs);
  EXPECT_FALSE(cli.json);
}

TEST(ParseCli, GenArguments) {
  // The global flag stands between gen and its target and must not be taken for the target.
  Cli cli = parsed({"gen", "--json", "nginx", "--split", "--out", "dir"});
  EXPECT_TRUE(cli.json);
  // A copy, not a reference: gen is assigned again below from a Cli that dies at the end of that
  // statement.
  auto gen = std::get<Cli::Gen>(*cli.command);
  EXPECT_EQ(gen.target, "nginx");
  EXPECT_TRUE(gen.split);
  EXPECT_EQ(gen.out, std::filesystem::path("dir"));
  EXPECT_FALSE(gen.base);
  EXPECT_FALSE(gen.user);
  gen = std::get<Cli::Gen>(*parsed({"gen", "htaccess", "--base", "/blog/"}).command);
  EXPECT_EQ(gen.base, "/blog/");
}

TEST(ParseCli, OtherSubcommands) {
  EXPECT_EQ(std::get<Cli::Check>(*parsed({"check", "--web-user", "www-data"}).command).web_user, "www-data");
  EXPECT_FALSE(std::get<Cli::Prepare>(*parsed({"prepare"}).command).user);
  // The action is a variant inside the command's variant, hence two gets. The result is copied
  // because the parsed Cli is a temporary.
  auto uninstall = std::get<Cli::Uninstall>(std::get<Cli::Service>(*parsed({"service", "uninstall", "--dry-run"}).command).action);
  EXPECT_TRUE(uninstall.dry_run);
  EXPECT_TRUE(std::holds_alternative<Cli::Run>(std::get<Cli::Service>(*parsed({"service", "run"}).command).action));
  EXPECT_TRUE(std::holds_alternative<Cli::Llm>(*parsed({"llm"}).command));
  EXPECT_TRUE(std::holds_alternative<Cli::Version>(*parsed({"version"}).command));
}

TEST(ParseCli, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool stdout_empty;
  };
  // Help and version print to stdout and give 0; usage errors give 2 and leave stdout empty, so a
  // redirected file gets no stray text. Targets are case-sensitive: nginx is accepted, Nginx is
  // not. A second subcommand, as in check status, is refused too.
  const Case cases[] = {
      {{"--help"}, 0, false},
      {{"gen", "-h"}, 0, false},
      {{"-V"}, 0, false},
      {{"help", "service"}, 0, false},
      {{"gen"}, 2, true},
      {{"gen", "Nginx"}, 2, true},
      {{"gen", "apache"}, 2, true},
      {{"--jobs", "-1"}, 2, true},
      {{"--jobs", "0x10"}, 2, true},
      {{"--jobs"}, 2, true},
      {{"--bogus"}, 2, true},
      {{"service"}, 2, true},
      {{"check", "status"}, 2, true},
      // The version flag is the top-level command's only.
      {{"status", "-V"}, 2, true},
      {{"gen", "nginx", "--version"}, 2, true},
      {{"service", "install", "-V"}, 2, true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto cli = parse_cli(c.args);
    // Both captures end before the first assertion, as a failure message would otherwise go into
    // the captured text.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Reading error() needs a result without a value, so the test stops here if the arguments were
    // accepted.
    ASSERT_FALSE(cli.has_value()) << c.args[0];
    EXPECT_EQ(cli.error(), c.code) << c.args[0];
    EXPECT_EQ(out.empty(), c.stdout_empty) << c.args[0] << ": " << out;
    if (c.code == 2) {
      EXPECT_FALSE(err.empty());
    }
  }
}

// Every value is refused, even true and the empty one after --json=, so that --json=false cannot
// switch JSON on.
TEST(ParseCli, FlagsTakeNoValue) {
  const std::vector<std::vector<std::string>> refused = {
      {"--json=false"},
      {"--json=0"},
      {"--json=true"},
      {"--json="},
      {"--quiet=1"},
      {"status", "--quiet=false"},
      {"gen", "nginx", "--split=false"},
      {"service", "install", "--yes=0"},
      {"service", "install", "--dry-run=false"},
      {"service", "uninstall", "--yes=1"},
      {"service", "uninstall", "--dry-run=true"},
      {"--help=1"},
      {"--version=0"},
      {"--config", "a.toml", "--json=1", "status"},
  };
  for (const std::vector<std::string>& args : refused) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto cli = parse_cli(args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cli.has_value()) << args.back();
    EXPECT_EQ(cli.error(), 2) << args.back();
    EXPECT_EQ(out, "") << args.back();
    // Other usage errors also exit with 2, so the message is checked to prove that the value was
    // the reason.
    EXPECT_NE(err.find("a flag takes no value"), std::string::npos) << args.back() << ": " << err;
  }
  // A value written after an option that takes one is that option's value.
  EXPECT_EQ(parsed({"--config", "--json=1", "status"}).config, std::filesystem::path("--json=1"));
  // Only the first equals sign separates name and value: --config=--json=1 gives the path
  // --json=1.
  EXPECT_EQ(parsed({"--config=--json=1"}).config, std::filesystem::path("--json=1"));
  EXPECT_EQ(std::get<Cli::Gen>(*parsed({"gen", "nginx", "--out", "--split=1"}).command).out,
            std::filesystem::path("--split=1"));
}

// Returns stdout only and drops the parse result, so a usage error shows up as an empty string.
std::string help_of(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  parse_cli(args);
  return testing::internal::GetCapturedStdout();
}

TEST(ParseCli, HelpTexts) {
  std::string top = help_of({"--help"});
  // The text is searched as one piece, so a line break inserted by wrapping would fail the test.
  EXPECT_NE(top.find("Manual: https://tessaline.example/en/watch/ · exit codes: 0 ok, 1 runtime error, 2 usage "
                     "or configuration, 3 another watcher or run holds the lock, 5 service changed nothing"),
            std::string::npos);
  EXPECT_NE(top.find("The configuration file (default: TESSALINE_CONFIG, then /etc/tessaline/watch.toml)"),
            std::string::npos);
  testing::internal::CaptureStdout();
  // The platform is passed explicitly, which lets the Windows default path be tested on another
  // system.
  parse_cli({"--help"}, Platform::Windows);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "(default: TESSALINE_CONFIG, then %ProgramData%\\tessaline\\watch.toml)"),
            std::string::npos);
  std::string service = help_of({"service", "--help"});
  EXPECT_NE(service.find("install"), std::string::npos);
  // service run is accepted by the parser but must not be listed. The spaces around the word keep
  // the search from matching other text.
  EXPECT_EQ(service.find("  run "), std::string::npos);
  EXPECT_EQ(service.find("(Windows)"), std::string::npos);
  EXPECT_NE(help_of({"service", "install", "--help"}).find("Do not ask; the changes are still shown and checked"),
            std::string::npos);
  EXPECT_EQ(help_of({"service", "uninstall", "--help"}).find("Do not ask"), std::string::npos);
  // Compares the whole output, so this literal has to change together with kProgramVersion.
  EXPECT_EQ(help_of({"-V"}), "tessaline-watch 1.0.1\n");
}

TEST(ParseCli, EveryHelpText) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> texts;
  };
  // An empty command stands for the top-level help. Adjacent literals join into one text, so a
  // break in the source is no line break in the help.
  const Case cases[] = {
      {{},
       {"Convert a site's images to WebP / AVIF as they change (run without a command: the watcher, as the "
        "service runs it).",
        "Images converted in parallel (overrides jobs; the watcher only)", "Machine-readable output",
        "Print only errors on the terminal (a log.file keeps its level)", "--config PATH", "--jobs JOBS",
        "-q,--quiet",
        "Validate the configuration, permissions, notifications, the watch limit and the records",
        "Print a configuration snippet: nginx, htaccess, iis, systemd",
        "Create the site's state directory and cache_dir with root privileges and hand them to the service user",
        "Register or remove the service (archives and Windows; packages include it)",
        "Counts and savings, unconverted images, free space, the last inventory",
        "The package version, the core and cache layout it uses, and the bundled encoders",
        "A reference written for AI agents (commands, files, pitfalls)"}},
      {{"check"}, {"--web-user USER", "Also check that this user (the web server's) can read the variants"}},
      {{"gen"},
       {"TARGET:{nginx,htaccess,iis,systemd}", "nginx: a map for http { } and a location file for server { }",
        "--out DIR", "nginx: write the files into this directory", "--base PREFIX",
        "htaccess: the URL prefix of the root, e.g. /blog/", "--user USER",
        "systemd: the service's User / Group (default: the web server's user)"}},
      {{"prepare"}, {"--user USER", "The service user (default: $USER as set by systemd, else the web server's user)"}},
      {{"service"}, {"Register the service (does not start it)", "Remove the service registered by `service install`"}},
      {{"service", "install"},
       {"--user USER", "The service user (default: the web server's user; Windows: LocalService)",
        "Do not ask; the changes are still shown and checked", "Show the changes and run the checks; change nothing"}},
      {{"service", "uninstall"}, {"--yes", "--dry-run"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    std::string help = help_of(args);
    for (const std::string& text : c.texts) EXPECT_NE(help.find(text), std::string::npos) << text;
    // The manual line belongs to the top-level help only; hidden flags show nowhere.
    EXPECT_EQ(help.find("Manual: ") != std::string::npos, c.command.empty()) << help;
    // Comparing two booleans checks both directions: the top-level help must show --version, and
    // no subcommand's help may.
    EXPECT_EQ(help.find("--version") != std::string::npos, c.command.empty()) << help;
    // The help may end with one newline or with one blank line, but not with more.
    EXPECT_TRUE(help.ends_with("\n") && !help.ends_with("\n\n\n")) << help;
  }
}

}  // namespace
}  // namespace tess
