/*
 * Turns the command line into a Cli value, or into the exit code with which the program should end
 * at once. parse_cli builds the parser with its options bound to a Values object, refuses flags
 * written with a value, lets CLI11 parse, and then copies the results over. Help requests and a
 * bare `service` are answered before selected_command runs, which relies on a real command having
 * been chosen. Whether an option was given is read from the parser's count, so that an absent
 * option stays apart from its empty default.
 */
#include "program/cli_definition.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

namespace tess {
namespace {

// What the parser fills in; turned into a Cli once parsing succeeded.
struct Values {
  // The parser writes to these fields by reference, so the object has to outlive the App built on
  // it.
  std::string config, jobs;
  bool json = false, quiet = false;
  std::string web_user;
  std::string target, out, base, gen_user;
  bool split = false;
  std::string prepare_user;
  std::string install_user;
  // install and uninstall both have --yes and --dry-run, hence separate fields for the two.
  bool install_yes = false, install_dry_run = false;
  bool uninstall_yes = false, uninstall_dry_run = false;
  std::vector<std::string> help_topic, service_help_topic;
};

// Text for the help of --config; the variables in it are printed as they stand, not expanded.
std::string default_config_text(Platform platform) {
  switch (platform) {
    case Platform::Windows: return "%ProgramData%\\tessaline\\watch.toml";
    case Platform::FreeBSD: return "/usr/local/etc/tessaline/watch.toml";
    case Platform::MacOs: return "$HOMEBREW_PREFIX/etc/tessaline/watch.toml";
    default: return "/etc/tessaline/watch.toml";
  }
}

// Adds a subcommand. The version flag belongs to the top-level command only,
// but global options fall through from a subcommand to its parent: hidden -V
// and --version flags of the subcommand end the parse as unexpected instead.
// They go before the help flag so that the help layout stays as without them.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App* command = parent.add_subcommand(name, about);
  // A new subcommand takes over its parent's help flag; the call without arguments removes it, so
  // that it can be added again after the hidden flags.
  command->set_help_flag();
  for (const char* flag : {"-V", "--version"}) {
    // trigger_on_parse runs the callback as soon as the flag is met, and the empty group keeps the
    // flag out of the help. The pointer is captured by value because the loop variable is gone by
    // then.
    command->add_flag_callback(flag, [flag] { throw CLI::ExtrasError({flag}); })
        ->trigger_on_parse()
        ->group("");
  }
  command->set_help_flag("-h,--help", "Print this help message and exit");
  return command;
}

// A `help` subcommand under `app` that shows the help of the command named after it.
void add_help_subcommand(CLI::App& app, std::vector<std::string>& topic) {
  CLI::App* help = add_command(app, "help", "Print the help of a command");
  // Bound to a vector, the option takes several words, so `help service install` can name a nested
  // command.
  help->add_option("command", topic, "The command to describe");
}

void build_cli_subcommands(CLI::App& app, Values& v) {
  CLI::App* check = add_command(app,
      "check", "Validate the configuration, permissions, notifications, the watch limit and the records");
  check->add_option("--web-user", v.web_user,
                    "Also check that this user (the web server's) can read the variants")
      ->type_name("USER");

  CLI::App* gen = add_command(app, "gen", "Print a configuration snippet: nginx, htaccess, iis, systemd");
  // A missing target or one outside this set ends the parse with an error, so later code sees one
  // of the four names.
  gen->add_option("target", v.target)
      ->type_name("TARGET")
      ->required()
      ->check(CLI::IsMember({"nginx", "htaccess", "iis", "systemd"}));
  // The parser does not tie this option or the ones below to a target; they are passed on in
  // Cli::Gen whichever target was named.
  gen->add_flag("--split", v.split, "nginx: a map for http { } and a location file for server { }");
  gen->add_option("--out", v.out, "nginx: write the files into this directory")->type_name("DIR");
  gen->add_option("--base", v.base, "htaccess: the URL prefix of the root, e.g. /blog/")
      ->type_name("PREFIX");
  gen->add_option("--user", v.gen_user,
                  "systemd: the service's User / Group (default: the web server's user)")
      ->type_name("USER");

  CLI::App* prepare = add_command(app,
      "prepare",
      "Create the site's state directory and cache_dir with root privileges and hand them to the "
      "service user");
  prepare->add_option("--user", v.prepare_user,
                      "The service user (default: $USER as set by systemd, else the web server's user)")
      ->type_name("USER");

  CLI::App* service = add_command(app,
      "service", "Register or remove the service (archives and Windows; packages include it)");
  CLI::App* install = add_command(*service, "install", "Register the service (does not start it)");
  install->add_option("--user", v.install_user,
                      "The service user (default: the web server's user; Windows: LocalService)")
      ->type_name("USER");
  install->add_flag("--yes", v.install_yes, "Do not ask; the changes are still shown and checked");
  install->add_flag("--dry-run", v.install_dry_run, "Show the changes and run the checks; change nothing");
  CLI::App* uninstall = add_command(*service, "uninstall", "Remove the service registered by `service install`");
  uninstall->add_flag("--yes", v.uninstall_yes);
  uninstall->add_flag("--dry-run", v.uninstall_dry_run);
  // The empty group hides the command from the help; it can still be called.
  add_command(*service, "run", "(Windows) The entry point of the Windows service")->group("");
  add_help_subcommand(*service, v.service_help_topic);

  add_command(app, "status", "Counts and savings, unconverted images, free space, the last inventory");
  add_command(app, "version",
                     "The package version, the core and cache layout it uses, and the bundled encoders");
  add_command(app, "llm", "A reference written for AI agents (commands, files, pitfalls)");
  add_help_subcommand(app, v.help_topic);
}

std::unique_ptr<CLI::App> build_cli(Values& v, Platform platform) {
  auto app = std::make_unique<CLI::App>(
      "Convert a site's images to WebP / AVIF as they change (run without a command: the watcher, "
      "as the service runs it).",
      kProgramName);
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  // Global options are accepted after any subcommand too; one subcommand per level.
  app->fallthrough();
  // No command at all is valid; a second one on the same level, as in `status version`, is an
  // error.
  app->require_subcommand(0, 1);
  app->add_option("--config", v.config,
                  "The configuration file (default: TESSALINE_CONFIG, then " +
                      default_config_text(platform) + ")")
      ->type_name("PATH");
  app->add_option("--jobs", v.jobs, "Images converted in parallel (overrides jobs; the watcher only)")
      ->type_name("JOBS")
      ->check([](const std::string& text) {
        return parse_jobs(text) ? std::string() : "not an unsigned decimal number: " + text;
      });
  app->add_flag("--json", v.json, "Machine-readable output");
  app->add_flag("-q,--quiet", v.quiet, "Print only errors on the terminal (a log.file keeps its level)");
  build_cli_subcommands(*app, v);
  // Set after the subcommands, which would otherwise inherit it.
  app->footer(std::string("Manual: ") + kManualAddress +
              " · exit codes: 0 ok, 1 runtime error, 2 usage or configuration, 3 another watcher or "
              "run holds the lock, 5 service changed nothing");
  return app;
}

// Looks at how often the option occurred, not at its text. The option has to be defined on the App
// passed in, so options of a subcommand need that subcommand here.
std::optional<std::string> given(const CLI::App& app, const std::string& option, const std::string& value) {
  if (app.get_option(option)->count() == 0) return std::nullopt;
  return value;
}

// Prints the help of the command that `topic` names below `app`; 0, or 2 for
// an unknown name.
int print_help_topic(CLI::App& app, std::vector<std::string> topic) {
  app.clear();  // the help of a command with a parsed subcommand would show that one's
  CLI::App* target = &app;
  std::string prefix;
  // Walks down one level per word and collects the names passed on the way as the prefix of the
  // usage line. For {"service", "install"} the prefix ends as the program's name and "service",
  // and the help printed is that of install. An empty topic prints the top-level help.
  for (const std::string& name : topic) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr || name == "help") {
      std::cerr << "help: no command named " << name << "\n";
      return 2;
    }
    prefix += (prefix.empty() ? "" : " ") + target->get_name();
    target = next;
  }
  std::cout << target->help(prefix);
  return 0;
}

// Needs a parsed command other than help, and for `service` a parsed action as well; parse_cli has
// dealt with the other cases, so front() has an element.
Cli::Command selected_command(CLI::App& app, const Values& v) {
  CLI::App* chosen = app.get_subcommands().front();
  const std::string name = chosen->get_name();
  if (name == "check") return Cli::Check{given(*chosen, "--web-user", v.web_user)};
  if (name == "gen") {
    Cli::Gen gen{v.target, v.split, std::nullopt, given(*chosen, "--base", v.base),
                 given(*chosen, "--user", v.gen_user)};
    // Done apart from the other options because the text has to become a path.
    if (chosen->get_option("--out")->count() > 0) gen.out = std::filesystem::path(v.out);
    return gen;
  }
  if (name == "prepare") return Cli::Prepare{given(*chosen, "--user", v.prepare_user)};
  if (name == "service") {
    CLI::App* action = chosen->get_subcommands().front();
    if (action->get_name() == "install") {
      return Cli::Service{Cli::Install{given(*action, "--user", v.install_user), v.install_yes,
                                       v.install_dry_run}};
    }
    if (action->get_name() == "uninstall") {
      return Cli::Service{Cli::Uninstall{v.uninstall_yes, v.uninstall_dry_run}};
    }
    // With install and uninstall handled above and help answered in parse_cli, `run` is what
    // remains.
    return Cli::Service{Cli::Run{}};
  }
  if (name == "status") return Cli::Status{};
  if (name == "version") return Cli::Version{};
  // The last command left. A new command needs a branch above, or it would end up here as Llm.
  return Cli::Llm{};
}

// Every long option name of `app` and its subcommands, with whether it takes a value.
void collect_long_names(const CLI::App& app, std::map<std::string, bool>& takes_value) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      // Keyed by name alone across all commands, so a long name used in several places, such as
      // --user, has to take a value in all of them or in none.
      takes_value["--" + name] = option->get_items_expected_max() > 0;
    }
  }
  // Called without a filter, get_subcommands gives the parsed commands, and nothing has been
  // parsed yet; the filter that accepts everything gives the defined ones.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect_long_names(*command, takes_value);
  }
}

// The parser reads "--json=false" as the flag's own value; a flag takes none,
// so such an argument is a usage error. The word after an option that takes
// a value, given without "=", is that value and is passed over.
void refuse_flag_values(const CLI::App& app, const std::vector<std::string>& args) {
  std::map<std::string, bool> takes_value;
  collect_long_names(app, takes_value);
  // What follows a bare "--" is positional, so the scan ends there.
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (!args[i].starts_with("--")) continue;
    const size_t equals = args[i].find('=');
    // Without an equals sign the position is npos, and substr returns the whole argument.
    const std::string name = args[i].substr(0, equals);
    const auto found = takes_value.find(name);
    // Unknown names are left for the parser to report.
    if (found == takes_value.end()) continue;
    if (equals == std::string::npos) {
      // Steps over the value, so in `--config --json=x` the second word is not judged as a flag.
      if (found->second) ++i;
    } else if (!found->second) {
      throw CLI::ArgumentMismatch(name + ": a flag takes no value");
    }
  }
}

}  // namespace

std::optional<uint64_t> parse_jobs(const std::string& text) {
  size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  // Covers both the empty text and a lone "+".
  if (start == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further 5 gives exactly the
    // largest uint64_t and is accepted; a further 6 lowers the bound to ...160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The error value is an exit code, not necessarily a failure: 0 after help or version was printed,
// 2 for a usage error.
std::expected<Cli, int> parse_cli(const std::vector<std::string>& args, Platform platform) {
  Values v;
  std::unique_ptr<CLI::App> app = build_cli(v, platform);
  try {
    // Inside the try block because it throws a CLI::ParseError too, which is then printed and
    // mapped like the parser's own errors.
    refuse_flag_values(*app, args);
    // This overload of parse takes its arguments from the back of the vector, so they are passed
    // in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app->parse(reversed);
  } catch (const CLI::ParseError& error) {
    // Help and version go to stdout with 0; every other outcome to stderr with 2.
    int code = app->exit(error, std::cout, std::cerr);
    return std::unexpected(code == 0 ? 0 : 2);
  }

  Cli cli;
  if (app->get_option("--config")->count() > 0) cli.config = std::filesystem::path(v.config);
  // The option's check has already run parse_jobs on this text, so a number comes back here.
  if (app->get_option("--jobs")->count() > 0) cli.jobs = parse_jobs(v.jobs);
  cli.json = v.json;
  cli.quiet = v.quiet;
  // Without a command, cli.command keeps its initial value.
  if (app->get_subcommands().empty()) return cli;

  CLI::App* chosen = app->get_subcommands().front();
  if (chosen->get_name() == "help") return std::unexpected(print_help_topic(*app, v.help_topic));
  if (chosen->get_name() == "service") {
    // `service` needs an action; its help goes to stderr because the call counts as a usage error.
    if (chosen->get_subcommands().empty()) {
      std::cerr << chosen->help(kProgramName);
      return std::unexpected(2);
    }
    if (chosen->get_subcommands().front()->get_name() == "help") {
      // Putting "service" in front makes `service help install` take the same path as `help
      // service install`.
      std::vector<std::string> topic = {"service"};
      topic.insert(topic.end(), v.service_help_topic.begin(), v.service_help_topic.end());
      return std::unexpected(print_help_topic(*app, topic));
    }
  }
  cli.command = selected_command(*app, v);
  return cli;
}

}  // namespace tess
