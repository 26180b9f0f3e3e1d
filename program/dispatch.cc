/*
 * Carries a command line through to a process exit code. dispatch_command parses the arguments,
 * packs them with the output mode and platform directories into a Context, and run_command picks
 * the handler for the parsed alternative. Handlers that need the configuration load it first and
 * return early when that fails. A failure travels back as a CommandFailure and is reported in one
 * place, at the end of dispatch_command, so a handler must not print it as well.
 */
#include "program/dispatch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cli/gen_htaccess.h"
#include "cli/gen_iis.h"
#include "cli/gen_nginx.h"
#include "cli/generated_files.h"
#include "cli/llm.h"
#include "cli/output.h"
#include "cli/status.h"
#include "cli/system.h"
#include "cli/unit.h"
#include "cli/version.h"
#include "core/config/load.h"
#include "core/error.h"
#include "core/lock.h"
#include "core/site_dirs.h"
#include "core/stream_text.h"
#include "program/check_watch.h"
#include "program/cli_definition.h"
#include "program/start_logger.h"
#include "program/winsvc.h"
#include "service/service.h"
#include "watch/serve.h"
#include "watch/stop_signal.h"
#include "watch/svcstate.h"
#include "worker/site_lock.h"

namespace tess {
namespace {

// A command's exit code, or the failure still to be reported.
using CommandResult = std::expected<int, CommandFailure>;

// What every command receives besides its own arguments.
struct Context {
  // Borrowed, not copied: the Cli has to outlive the Context. In dispatch_command both are locals,
  // and the Cli is declared first.
  const Cli& cli;
  OutputMode mode;
  PlatformDirs dirs;

  // Called by the handlers instead of up front, which is why version and llm work without a
  // configuration file.
  std::expected<LoadedConfig, CommandFailure> load() const { return load_site_config(cli.config, dirs); }
};

CommandResult run_watcher(const Context& context) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  Config config = std::move(loaded->config);
  // --jobs replaces the configured number, with 0 raised to 1: --jobs 4 gives 4, --jobs 0 gives 1,
  // and without the option config.jobs stays as loaded.
  if (context.cli.jobs) config.jobs = *context.cli.jobs == 0 ? 1 : *context.cli.jobs;
  // The interrupt handler blocks SIGINT and SIGTERM, so it is installed before
  // any other thread starts; a failure leaves the watcher without it.
  StopSignal stop;
  // The handler captures its own copy of stop, because the local one is moved into serve below.
  install_interrupt_handler([stop] { stop_handler(stop); });
  std::shared_ptr<Logger> logger = start_logger(config, context.cli.quiet);
  // Still valid after the move above, which took only the config member. Without a path the text
  // is empty.
  std::string config_text = loaded->config_path ? path_display(*loaded->config_path) : "";
  return serve(std::move(config), std::move(config_text), std::move(logger), std::move(stop),
               kProgramVersion);
}

CommandResult run_check(const Context& context, const Cli::Check& check) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  return check_watch(context.mode, *loaded, check.web_user, context.dirs);
}

// Generated texts are collected in files and written together at the end, so a generator that
// fails leaves nothing written.
CommandResult run_gen(const Context& context, const Cli::Gen& gen) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<GeneratedFile> files;
  // Moves a generated text into files under the given name, or turns the generator's message into
  // a failure with exit code 2. The 0 only means that there was no failure.
  auto take = [&](std::expected<std::string, std::string> text, const char* name) -> CommandResult {
    if (!text) return std::unexpected(CommandFailure{std::move(text.error()), 2});
    files.push_back({name, std::move(*text)});
    return 0;
  };
  CommandResult generated = 0;
  if (gen.target == "iis") {
    generated = take(gen_iis(true, *loaded), "web.config.tessaline");
  } else if (gen.target == "htaccess") {
    generated = take(gen_htaccess(true, *loaded, gen.base), ".htaccess.tessaline");
  } else if (gen.target == "nginx") {
    auto rules = gen_nginx(true, *loaded, gen.split);
    // With --split the map and the location text become two files; an absent map still gives
    // tessaline-map.conf, with no content. Without --split only the text is used.
    if (rules && gen.split) {
      files.push_back({"tessaline-map.conf", rules->map.value_or("")});
      files.push_back({"tessaline-location.conf", std::move(rules->text)});
    } else if (rules) {
      files.push_back({"tessaline.conf", std::move(rules->text)});
    } else {
      generated = std::unexpected(CommandFailure{std::move(rules.error()), 2});
    }
  } else {
    // The parser accepts four targets and three are handled above, so this branch is systemd. A
    // --user value wins over the default web user.
    std::string user = gen.user.value_or(pick_default_web_user(context.dirs));
    generated = take(gen_systemd(build_unit_params(*loaded, user)), "tessaline-watch.service");
  }
  if (!generated) return generated;
  auto written = write_generated_files(gen.out, context.mode, std::move(files));
  if (!written) return std::unexpected(written.error());
  return 0;
}

// The user prepare hands the directories to: --user, else the service's
// user as systemd sets it, else the web server's user; none on Windows.
std::optional<std::string> prepare_user(const Context& context, const Cli::Prepare& prepare) {
  // Comes first, so even an explicit --user is ignored on Windows.
  if (context.dirs.platform == Platform::Windows) return std::nullopt;
  if (prepare.user) return prepare.user;
  // Treats an empty variable like a missing one, so USER="" falls through to the web server's
  // user.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  // systemd sets INVOCATION_ID for the units it starts. Requiring it keeps a USER from an ordinary
  // shell out: someone running prepare by hand as root does not get the directories handed to root
  // just because USER says so.
  if (set("INVOCATION_ID") != nullptr && set("USER") != nullptr) return set("USER");
  return pick_default_web_user(context.dirs);
}

CommandResult run_prepare(const Context& context, const Cli::Prepare& prepare) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<std::string> user = prepare_user(context, prepare);
  Result<PreparedDirs> prepared = prepare_site_directories(loaded->config, context.dirs, user, false);
  if (!prepared) return std::unexpected(describe_core_error(prepared.error()));

  auto texts = [](const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path_display(path));
    return out;
  };
  std::vector<std::string> created = texts(prepared->created);
  std::vector<std::string> handed_over = texts(prepared->handed_over);
  Json object;
  object["created"] = strings_to_json_array(created);
  object["handed_over"] = strings_to_json_array(handed_over);
  // The key is present even without a user, as null, so readers of the JSON find the same three
  // keys each time.
  object["user"] = user ? Json(*user) : Json(nullptr);
  print_json(context.mode, object);
  for (const std::string& path : created) print_line(context.mode, "created " + path);
  bool cache_handed = false;
  for (const auto& path : prepared->handed_over) cache_handed |= same_path(path, loaded->config.cache_dir);
  // A repeated run may hand over the state directory again with nothing new to tell. With created
  // empty and only the state directory in handed_over, no line appears, though the JSON still
  // lists it. A new directory or a handed-over cache_dir brings all the lines back.
  if (user && (!created.empty() || cache_handed)) {
    for (const std::string& path : handed_over) {
      print_line(context.mode, "handed " + path + " over to " + *user);
    }
  }
  return 0;
}

// The configuration is loaded for all three actions, so a configuration failure is reported before
// any service work. Run is what remains once install and uninstall are ruled out.
CommandResult run_service(const Context& context, const Cli::Service& service) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (const auto* install = std::get_if<Cli::Install>(&service.action)) {
    return install_service(context.mode, *loaded, install->user, install->yes, install->dry_run,
                           context.dirs);
  }
  if (const auto* uninstall = std::get_if<Cli::Uninstall>(&service.action)) {
    return uninstall_service(context.mode, *loaded, uninstall->yes, uninstall->dry_run, context.dirs);
  }
  // The last use of loaded, so it can be moved from.
  auto ran = run_as_service(std::move(*loaded));
  if (!ran) return std::unexpected(CommandFailure{std::move(ran.error()), 1});
  return 0;
}

// The pid of the site lock's holder when one holds it and is not stale.
std::optional<uint32_t> live_lock_holder(const std::filesystem::path& lock_path) {
  std::optional<LockHolder> holder = read_lock_holder(lock_path);
  // The current time is passed in for the judgement; a holder that is judged stale counts the same
  // as no holder at all.
  if (!holder || judge_lock_holder(lock_path, *holder, std::chrono::system_clock::now())) {
    return std::nullopt;
  }
  return holder->pid;
}

CommandResult run_status(const Context& context) {
  auto loaded = context.load();
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<uint32_t> holder = live_lock_holder(site_lock_path(loaded->config));
  std::optional<Json> state = load_service_state(loaded->config);
  WatcherStatus status =
      watcher_status(state, holder.has_value(), holder.value_or(0), std::chrono::system_clock::now());
  std::vector<std::string> lines = watcher_status_lines(status);
  // The watcher's part goes in as a JSON section, and its text lines follow below in text mode
  // only. The exit code comes from this call alone.
  int code = print_status(context.mode, true, *loaded, StatusSection{"watcher", watcher_status_json(status)});
  if (!context.mode.json) {
    for (size_t i = 0; i < lines.size(); ++i) {
      // Quiet drops just the first line, and only while the watcher runs. If it is not running,
      // that line is printed even with --quiet.
      if (i == 0 && status.running && context.mode.quiet) continue;
      write_line(stdout, lines[i]);
    }
  }
  return code;
}

CommandResult run_command(const Context& context) {
  if (!context.cli.command) return run_watcher(context);
  // The lambda is instantiated once per alternative, and if constexpr keeps only the matching
  // call. A new alternative of Cli::Command needs its own branch here, or the lambda would end
  // without returning a result.
  return std::visit(
      [&](const auto& command) -> CommandResult {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Cli::Check>) return run_check(context, command);
        if constexpr (std::is_same_v<Command, Cli::Gen>) return run_gen(context, command);
        if constexpr (std::is_same_v<Command, Cli::Prepare>) return run_prepare(context, command);
        if constexpr (std::is_same_v<Command, Cli::Service>) return run_service(context, command);
        if constexpr (std::is_same_v<Command, Cli::Status>) return run_status(context);
        if constexpr (std::is_same_v<Command, Cli::Version>) {
          return print_version(context.mode, true, kProgramVersion);
        }
        if constexpr (std::is_same_v<Command, Cli::Llm>) {
          // The mode is not consulted: --json and --quiet leave the reference text unchanged.
          write_text(stdout, llm_reference());
          return 0;
        }
      },
      *context.cli.command);
}

}  // namespace

int dispatch_command(int argc, char** argv) {
  // Skips the program name. With argc 0 there is none, and the range must stay empty instead of
  // starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::expected<Cli, int> cli = parse_cli(args);
  // The parser has already printed its message, so nothing is reported here.
  if (!cli) return cli.error();
  Context context{*cli, OutputMode{cli->json, cli->quiet}, platform_dirs()};
  CommandResult outcome = run_command(context);
  // A command whose result is its output fails when that output never reached
  // its file (a full disk, a closed stream): `gen nginx > rules.conf` must not
  // succeed with an empty file. prepare and service have made their changes.
  const bool prints_its_result =
      cli->command && !std::holds_alternative<Cli::Prepare>(*cli->command) &&
      !std::holds_alternative<Cli::Service>(*cli->command);
  // Only a result of 0 is replaced; a command's own failure code stays. ferror also catches a
  // write that failed earlier, when the last flush has nothing left to do.
  if (prints_its_result && outcome && *outcome == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    outcome = std::unexpected(CommandFailure{
        "standard output: " + (error != 0 ? os_error_text(error) : std::string("write error")), 1});
  }
  int code = outcome ? *outcome : report_error(context.mode, outcome.error().exit_code,
                                                std::move(outcome.error().message));
  // With --json a failure is itself printed to stdout, after the flush above.
  std::fflush(stdout);
  return clamp_exit_code(code);
}

// POSIX passes only the low eight bits of an exit code to the parent, so an unclamped 256 would
// arrive as 0 and look like success.
int clamp_exit_code(int code) { return code < 0 ? 0 : (code > 255 ? 255 : code); }

}  // namespace tess
