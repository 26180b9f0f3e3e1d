#include "service/service_unix.h"

#include <algorithm>
#include <optional>

#include "cli/generated_values.h"
#include "cli/plan.h"
#include "cli/program_name.h"
#include "cli/rcd.h"
#include "cli/service_args.h"
#include "cli/system.h"
#include "cli/unit.h"
#include "core/error.h"
#include "core/files/whole_file.h"
#include "core/site_dirs.h"
#include "service/service_checks.h"
#include "service/service_steps.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRcdName = "tessaline_watch";
constexpr const char* kPackageMarker = "installed by the tessaline-watch package";
constexpr const char* kRcdDefaultConfig = "/usr/local/etc/tessaline/watch.toml";
constexpr const char* kRcdDefaultUser = "www";
constexpr const char* kLeftInPlace =
    "Done. The configuration, the cache and the state directory were left in place.";

// The existing service file: its text (none when there is none), or why it
// cannot be read.
using ExistingText = std::expected<std::optional<std::string>, std::string>;

// Where the commands' own output goes: the terminal, or under --json the
// standard error stream, so that the standard output holds the one object.
ChildOutput shown_output(const OutputMode& mode) {
  return mode.json ? ChildOutput::ToStderr : ChildOutput::Inherit;
}

bool written_by_us(const std::string& text) { return text.find(kServiceFileMarker) != std::string::npos; }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string create_step(const PlatformDirs& dirs, const Config& config, const std::string& user) {
  return "create " + path_display(site_base_dir(dirs, config.site)) + " owned by " + user +
         " (if missing) and hand it over";
}

std::string write_step(const fs::path& path) {
  return "write " + path_display(path) + " (" + (entry_exists(path) ? "replace" : "new") + ")";
}

// Install makes the site's directory and whatever prepare makes; nothing is
// missing when a dry run of the same would make nothing.
bool site_directories_complete(const Config& config, const PlatformDirs& dirs) {
  Result<PreparedDirs> planned =
      prepare_site_directories(config, dirs, std::nullopt, true, SiteDirectory::Always);
  return planned && planned->created.empty();
}

PlanCheck target_check(const fs::path& path, const ExistingText& existing, const char* passing_text,
                       std::optional<std::string> hint) {
  if (!existing) return failed_check(existing.error(), std::move(hint));
  if (!*existing || written_by_us(**existing)) return passed_check(passing_text);
  return failed_check(path_display(path) + " exists and was not written by tessaline-watch", std::move(hint));
}

// What differs between the two install plans; the steps, the checks and the
// action around it are the same.
struct UnixInstall {
  fs::path path;
  std::string text;
  std::optional<unsigned> mode;  // set on the written file
  ExistingText existing;
  std::vector<std::string> write_details;
  std::string command;  // the last step's program, run again after an undo when `rerun_after_undo`
  std::vector<std::string> command_args;
  bool rerun_after_undo = false;
  std::string will_not;
  std::string done;
  std::function<PlanCheck()> init_check;
  const char* no_other_file = "";           // the target check's passing text
  std::optional<std::string> foreign_hint;  // its hint when another wrote the file
};

int run_unix_install(const OutputMode& mode, const LoadedConfig& loaded, const std::string& user, bool yes,
                     bool dry_run, const PlatformDirs& dirs, const ServiceHost& host,
                     const UnixInstall& install) {
  std::string command_line = install.command;
  for (const std::string& arg : install.command_args) command_line += " " + arg;
  const fs::path executable = host.executable();

  const std::string plan_write_title = write_step(install.path);
  InstallPlan plan;
  plan.steps = {{create_step(dirs, loaded.config, user), {}},
                {plan_write_title, install.write_details},
                {"run " + command_line, {}}};
  plan.will_not = {install.will_not};
  plan.checks = [&] {
    std::vector<PlanCheck> checks = {root_check(host.effective_uid), install.init_check(),
                                     passed_check(describe_config_source(loaded) + " is valid")};
    for (PlanCheck& check : service_user_checks(loaded, user, executable, dirs))
      checks.push_back(std::move(check));
    checks.push_back(site_directory_check(site_base_dir(dirs, loaded.config.site), user));
    checks.push_back(
        target_check(install.path, install.existing, install.no_other_file, install.foreign_hint));
    return checks;
  };
  plan.carry_out = [&]() -> std::expected<std::string, CarryOutError> {
    auto created = prepare_step(loaded.config, dirs, user, SiteDirectory::Always);
    if (!created) return std::unexpected(CarryOutError{created.error(), 0, {}});
    auto written = write_service_file(install.path, install.text, install.mode);
    if (!written) {
      undo_prepare_step(*created);
      return std::unexpected(CarryOutError{written.error(), 1, {}});
    }
    auto ran = run_command(*host.commands, install.command, install.command_args, shown_output(mode));
    if (!ran) {
      std::vector<std::string> undo_failures;
      if (auto left = undo_file_write(*written)) undo_failures.push_back(plan_write_title + ": " + *left);
      undo_prepare_step(*created);
      // The init system forgets the unit that is gone again.
      if (install.rerun_after_undo)
        (void)run_command(*host.commands, install.command, install.command_args, shown_output(mode));
      return std::unexpected(CarryOutError{ran.error(), 2, std::move(undo_failures)});
    }
    return install.done;
  };
  return run_plan(mode, yes, dry_run, std::move(plan));
}

}  // namespace

int report_nothing_to_do(const OutputMode& mode, const std::string& message) {
  print_line(mode, message);
  Json object;
  object["result"] = "nothing_to_do";
  object["message"] = message;
  print_json(mode, object);
  return 0;
}

std::vector<std::string> unit_line_differences(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string> old_lines = split_lines(old_text);
  const std::vector<std::string> new_lines = split_lines(new_text);
  std::vector<std::string> details;
  for (const std::string& line : old_lines) {
    if (std::ranges::find(new_lines, line) == new_lines.end()) details.push_back("- " + line);
  }
  for (const std::string& line : new_lines) {
    if (std::ranges::find(old_lines, line) == old_lines.end()) details.push_back("+ " + line);
  }
  return details;
}

std::vector<std::string> rcd_assignments(const LoadedConfig& loaded, const std::string& user) {
  std::vector<std::string> assignments = {"tessaline_watch_enable=YES"};
  if (loaded.config_path && !same_path(*loaded.config_path, kRcdDefaultConfig)) {
    assignments.push_back("tessaline_watch_config=" + path_display(*loaded.config_path));
  }
  if (user != kRcdDefaultUser) assignments.push_back("tessaline_watch_user=" + user);
  return assignments;
}

int install_systemd_service(const OutputMode& mode, const LoadedConfig& loaded, const std::string& user,
                            bool yes, bool dry_run, const PlatformDirs& dirs, const ServiceHost& host) {
  for (const fs::path& unit : host.paths.package_units()) {
    if (!entry_exists(unit)) continue;
    return report_nothing_to_do(mode, "The tessaline-watch package already installed the service (" +
                                          path_display(unit) +
                                          "): nothing to do.\nEnable it with: sudo systemctl enable --now "
                                          "tessaline-watch");
  }
  UnitParams params = build_unit_params(loaded, user);
  params.exe = host.executable();
  std::expected<std::string, std::string> text = gen_systemd(params);
  if (!text) return report_error_text(mode, 2, text.error());

  const fs::path path = host.paths.systemd_unit();
  UnixInstall install{.path = path,
                      .text = *text,
                      .mode = std::nullopt,
                      .existing = read_install_target(path),
                      .write_details = {},
                      .command = "systemctl",
                      .command_args = {"daemon-reload"},
                      .rerun_after_undo = true,
                      .will_not = "It will not enable or start the service.",
                      .done = "Done. Start it with: sudo systemctl enable --now tessaline-watch",
                      .init_check =
                          [&] {
                            if (entry_exists(host.paths.systemd_runtime()))
                              return passed_check("systemd is running");
                            return failed_check(
                                "systemd is not the init system",
                                "run tessaline-watch from your own init system or in the foreground");
                          },
                      .no_other_file = "no other unit is named tessaline-watch.service",
                      .foreign_hint = "remove or rename it first"};
  const std::optional<std::string> existing = install.existing ? *install.existing : std::nullopt;
  if (existing == *text && site_directories_complete(loaded.config, dirs)) {
    return report_nothing_to_do(mode,
                                "The service is already installed with this content: nothing to do.\n"
                                "Start it with: sudo systemctl enable --now tessaline-watch");
  }
  if (existing) {
    install.write_details = unit_line_differences(*existing, *text);
  } else {
    install.write_details.push_back("User=" + user);
    for (const std::string& line : split_lines(*text)) {
      if (!line.starts_with("ExecStart=")) continue;
      install.write_details.push_back(line);
      break;
    }
  }
  return run_unix_install(mode, loaded, user, yes, dry_run, dirs, host, install);
}

int install_rcd_service(const OutputMode& mode, const LoadedConfig& loaded, const std::string& user, bool yes,
                        bool dry_run, const PlatformDirs& dirs, const ServiceHost& host) {
  const fs::path path = host.paths.rcd_script();
  ExistingText existing = read_install_target(path);
  if (existing && *existing && (*existing)->find(kPackageMarker) != std::string::npos) {
    return report_nothing_to_do(
        mode, "The tessaline-watch package already installed the service (" + path_display(path) +
                  "): nothing to do.\nEnable it with: sysrc tessaline_watch_enable=YES "
                  "&& service tessaline_watch start");
  }
  std::expected<std::string, std::string> text = gen_rcd_script(host.executable());
  if (!text) return report_error_text(mode, 2, text.error());
  // sysrc writes each value into rc.conf, which rc sources as a shell script.
  std::vector<std::string> assignments = rcd_assignments(loaded, user);
  for (const std::string& assignment : assignments) {
    auto refused = refuse_control_characters("the sysrc assignment", assignment);
    if (!refused) return report_error_text(mode, 2, refused.error());
  }
  // rc(8) and service(8) run only executable scripts.
  const UnixInstall install{.path = path,
                            .text = *text,
                            .mode = 0755,
                            .existing = std::move(existing),
                            .write_details = {},
                            .command = "sysrc",
                            .command_args = std::move(assignments),
                            .rerun_after_undo = false,
                            .will_not = "It will not start the service.",
                            .done = "Done. Start it with: service tessaline_watch start",
                            .init_check =
                                [&] {
                                  if (entry_exists(host.paths.rc_subr()))
                                    return passed_check("rc.d is there");
                                  return failed_check(path_display(host.paths.rc_subr()) + " is missing",
                                                      std::nullopt);
                                },
                            .no_other_file = "no other rc.d script is named tessaline_watch",
                            .foreign_hint = std::nullopt};
  return run_unix_install(mode, loaded, user, yes, dry_run, dirs, host, install);
}

int uninstall_unix_service(const OutputMode& mode, bool yes, bool dry_run, const fs::path& path, bool systemd,
                           const ServiceHost& host) {
  ExistingText existing = read_service_file(path);
  if (!existing || !*existing)
    return report_nothing_to_do(mode, path_display(path) + " does not exist: nothing to do.");
  const std::string text = std::move(**existing);

  struct Command {
    std::string program;
    std::vector<std::string> args;
  };
  const Command probe = systemd ? Command{"systemctl", {"is-active", "--quiet", kServiceName}}
                                : Command{"service", {kRcdName, "status"}};
  auto probed =
      host.commands->run(probe.program, probe.args, systemd ? shown_output(mode) : ChildOutput::Discard);
  const bool running = probed && probed->status.success();
  const Command stop =
      systemd ? Command{"systemctl", {"stop", kServiceName}} : Command{"service", {kRcdName, "stop"}};
  const Command disable = systemd ? Command{"systemctl", {"disable", kServiceName}}
                                  : Command{"sysrc", {"-x", "tessaline_watch_enable"}};

  InstallPlan plan;
  if (running) {
    plan.steps.push_back({systemd ? "stop the service (systemctl stop tessaline-watch)"
                                  : "stop the service (service tessaline_watch stop)",
                          {}});
  }
  plan.steps.push_back({systemd ? "disable the service (systemctl disable tessaline-watch)"
                                : "run sysrc -x tessaline_watch_enable",
                        {}});
  plan.steps.push_back({"remove " + path_display(path), {}});
  if (systemd) plan.steps.push_back({"run systemctl daemon-reload", {}});
  plan.will_not = {"It will not remove the configuration, the cache or the state directory."};
  plan.checks = [&] {
    std::vector<PlanCheck> checks = {root_check(host.effective_uid)};
    if (written_by_us(text)) {
      checks.push_back(passed_check(path_display(path) + " was written by service install"));
    } else {
      checks.push_back(failed_check(path_display(path) + " was not written by service install",
                                    "a package installed it: remove the package instead"));
    }
    return checks;
  };
  // Nothing is undone: a failure names the steps already made.
  plan.carry_out = [&]() -> std::expected<std::string, CarryOutError> {
    size_t made = 0;
    auto failure = [&](std::string message) {
      return std::unexpected(CarryOutError{std::move(message), made, {}, false});
    };
    if (running) {
      if (auto ran = run_command(*host.commands, stop.program, stop.args, shown_output(mode)); !ran)
        return failure(ran.error());
      ++made;
    }
    (void)run_command(*host.commands, disable.program, disable.args, shown_output(mode));
    ++made;
    if (Result<bool> removed = remove_if_exists(path); !removed) {
      return failure(fmt_core_error(removed.error()));
    }
    ++made;
    if (systemd) {
      if (auto ran = run_command(*host.commands, "systemctl", {"daemon-reload"}, shown_output(mode)); !ran)
        return failure(ran.error());
    }
    return std::string(kLeftInPlace);
  };
  return run_plan(mode, yes, dry_run, std::move(plan));
}

}  // namespace tess
