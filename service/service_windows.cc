/*
 * Builds an install plan and an uninstall plan for the Windows service and hands each to run_plan,
 * whose result is the exit code. Both functions first ask the service manager what is registered
 * and return 0 early when there is nothing to do. Otherwise they fill in the printed steps, a
 * checks callback that only looks, and a carry_out callback that makes the changes. The callbacks
 * capture locals by reference, so run_plan has to be called before the function returns. Install
 * order matters: directories, then icacls grants, then the registration, then its failure
 * settings.
 */
#include "service/service_windows.h"

#include <optional>
#include <system_error>
#include <vector>

#include "cli/plan.h"
#include "cli/program_name.h"
#include "cli/service_args.h"
#include "cli/system.h"
#include "core/config/values.h"
#include "core/files/whole_file.h"
#include "core/site_dirs.h"
#include "core/utf8.h"
#include "service/service_checks.h"
#include "service/service_steps.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Compared as exact text with the account of an existing registration, so another spelling of the
// same account leads to a new registration.
constexpr const char* kAccount = "NT AUTHORITY\\LocalService";
constexpr const char* kDescription = "tessaline: converts images to WebP / AVIF as they change";
// The leading * tells icacls that a SID follows; unlike the account name, it does not depend on
// the system's language. (OI)(CI) passes the modify right on to files and subdirectories.
constexpr const char* kLocalServiceModify = "*S-1-5-19:(OI)(CI)M";

// The directory granted for the state: the site's directory when the state
// directory lies inside it, else the state directory itself.
fs::path granted_state_dir(const Config& config, const PlatformDirs& dirs) {
  // The choice decides how much loses its inherited access, since the install runs icacls with
  // /inheritance:r and /T on the directory returned here.
  const fs::path site_dir = site_base_dir(dirs, config.site);
  return path_inside(config.state_dir, site_dir, Platform::Windows) ? site_dir : config.state_dir;
}

// Used both to register the service and to recognise the registration later. A change to these
// arguments makes existing registrations differ, so the next install replaces them.
std::vector<std::string> service_run_args(const fs::path& config_path) {
  return {"service", "run", "--config", path_display(config_path)};
}

// A registration is this install's when it runs this executable with this
// configuration under LocalService and starts at boot, and the directories
// the install makes are there; anything else is registered again.
bool registered_as_planned(const RegisteredService& found, const fs::path& executable,
                           const fs::path& config_path, const LoadedConfig& loaded,
                           const PlatformDirs& dirs) {
  if (!contains_program_name(found.command_line)) return false;
  // The whole command line is compared as text, so quoting, argument order and path spelling all
  // count.
  if (found.command_line != windows_command_line(executable, service_run_args(config_path))) return false;
  if (found.account != kAccount || !found.auto_start) return false;
  // An error while looking at the directories counts as not registered as planned. The install
  // then goes on to its plan, where the same problem can be reported.
  Result<PreparedDirs> planned = prepare_site_directories(loaded.config, dirs, std::nullopt, true);
  return planned && planned->created.empty();
}

// icacls with its output captured: "icacls {dir}: {its error output}" when it fails.
std::expected<void, std::string> run_icacls(CommandRunner& commands, const fs::path& dir,
                                            std::vector<std::string> grants) {
  std::vector<std::string> args = {path_display(dir)};
  args.insert(args.end(), grants.begin(), grants.end());
  // /T applies the grants to what the directory already holds, and /Q leaves out the success
  // messages.
  args.push_back("/T");
  args.push_back("/Q");
  auto ran = commands.run("icacls", args, ChildOutput::Capture);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status.success()) return {};
  // The captured bytes need not be UTF-8, so they are made valid before trimming. "  Access is
  // denied.\r\n" ends up as "Access is denied." after the directory.
  return std::unexpected("icacls " + path_display(dir) + ": " +
                         std::string(trim_unicode(to_valid_utf8(ran->error_output))));
}

// Tries the open and keeps nothing from it; carry_out opens the manager again. Uninstall also
// passes through here, so it is checked with Create access although its own open asks for Connect.
PlanCheck manager_check(ServiceManager& manager, const char* passing_text) {
  auto opened = manager.open_manager(ManagerAccess::Create);
  if (opened) return passed_check(passing_text);
  return failed_check("cannot open the service manager: " + opened.error(),
                      "run it in an elevated PowerShell");
}

// Collects every result instead of stopping at the first failure, so one run shows all the
// problems. Nothing here changes the system.
std::vector<PlanCheck> windows_install_checks(const ServiceHost& host, const LoadedConfig& loaded,
                                              const std::optional<RegisteredService>& existing) {
  std::vector<PlanCheck> checks;
  checks.push_back(
      manager_check(*host.manager, "running as Administrator; the service manager can be reached"));
  checks.push_back(passed_check(describe_config_source(loaded) + " is valid"));
  const Config& config = loaded.config;
  checks.push_back(passed_check("LocalService needs to read " + path_display(config.root) +
                                " (not checked: Users can read it by default)"));
  const fs::path parent = config.cache_dir.parent_path();
  std::error_code error;
  // An existing cache_dir passes whatever its parent is. Otherwise the parent must be a directory:
  // an empty parent (a bare relative name) or a parent equal to the path itself (a root) fails.
  // The error_code overload turns a file system error into a failed check instead of an exception.
  if (!entry_exists(config.cache_dir) &&
      (parent.empty() || parent == config.cache_dir || !fs::is_directory(parent, error))) {
    checks.push_back(
        failed_check("the parent of cache_dir " + path_display(config.cache_dir) + " does not exist",
                     "check root and cache_dir in the configuration"));
  } else {
    checks.push_back(
        passed_check(path_display(config.cache_dir) + " can be created and handed to LocalService"));
  }
  // Keeps the install from taking over a foreign service of the same name: without this failure
  // carry_out would call change_service on it.
  if (existing && !contains_program_name(existing->command_line)) {
    checks.push_back(failed_check(
        std::string("a service named ") + kServiceName + " exists that tessaline did not register",
        std::nullopt));
  } else {
    checks.push_back(passed_check(std::string("no other service is named ") + kServiceName));
  }
  return checks;
}

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = path.string();
  // In \\?\C: the colon is at index 5, so six characters are the least that match, and substr(4)
  // leaves C:. \\?\UNC\server has N at that index and stays whole; cutting it would leave a
  // relative path. The size test also guards the read of text[5].
  if (text.size() > 5 && text.starts_with("\\\\?\\") && text[5] == ':') return text.substr(4);
  return path;
}

bool contains_program_name(const std::string& text) {
  // A case-sensitive substring search, made on valid UTF-8 because a registered command line can
  // hold other bytes.
  return to_valid_utf8(text).find(kServiceName) != std::string::npos;
}

int install_windows_service(const OutputMode& mode, const LoadedConfig& loaded, bool yes, bool dry_run,
                            const PlatformDirs& dirs, const ServiceHost& host) {
  // Both paths lose the verbatim prefix before they are compared, printed and registered. If one
  // use kept it, a later install would not recognise its own command line.
  const fs::path executable = strip_verbatim_prefix(host.executable());
  const fs::path config_path = loaded.config_path ? strip_verbatim_prefix(*loaded.config_path) : fs::path();
  // Read once before the plan: the same answer selects the early return, the word replace or new,
  // the name check, and change_service or create_service.
  const std::optional<RegisteredService> existing = host.manager->query_registration(kServiceName);
  if (existing && registered_as_planned(*existing, executable, config_path, loaded, dirs)) {
    print_line(mode,
               "The tessaline-watch service is already registered: nothing to do.\n"
               "Start it with: Start-Service tessaline-watch");
    return 0;
  }
  const Config& config = loaded.config;
  const fs::path state_dir = granted_state_dir(config, dirs);
  const std::string state_text = path_display(state_dir);
  const std::string cache_text = path_display(config.cache_dir);

  InstallPlan plan;
  // These texts are for the reader and are not what runs: the real commands name SIDs throughout
  // and add /Q. The restart numbers are written out here too, so they must be kept in step with
  // the defaults of FailureActions.
  plan.steps = {
      {"create " + state_text + " and " + cache_text + " (if missing) and give LocalService modify access",
       {"icacls " + state_text + " /inheritance:r /grant:r SYSTEM, Administrators: F, LocalService: M /T",
        "icacls " + cache_text + " /grant *S-1-5-19:(OI)(CI)M /T"}},
      {std::string("register the Windows service ") + kServiceName + " (" + (existing ? "replace" : "new") +
           ")",
       {std::string("account ") + kAccount + ", starts automatically at boot",
        "restarts after a failure (3 times, 5 seconds apart)",
        path_display(executable) + " service run --config " + path_display(config_path)}}};
  plan.will_not = {"It will not start the service now."};
  plan.checks = [&] { return windows_install_checks(host, loaded, existing); };
  // Nothing is undone: a failure names the steps already made.
  plan.carry_out = [&]() -> std::expected<std::string, CarryOutError> {
    size_t made = 0;
    // Takes made by reference, so an error carries the count of steps finished at the moment it
    // occurs.
    auto failure = [&](std::string message) {
      return std::unexpected(CarryOutError{std::move(message), made, {}, false});
    };
    auto created = prepare_step(config, dirs, std::nullopt, SiteDirectory::WhenUsed);
    if (!created) return failure(created.error());
    // Step 1 counts as made once the directories exist, before access is granted, so an icacls
    // failure still lists it among the steps left in place.
    made = 1;
    // /inheritance:r drops the inherited entries and /grant:r replaces explicit ones, which leaves
    // SYSTEM and Administrators with full access and LocalService with modify.
    if (auto granted = run_icacls(*host.commands, state_dir,
                                  {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                   "*S-1-5-32-544:(OI)(CI)F", kLocalServiceModify});
        !granted) {
      return failure(granted.error());
    }
    // The cache keeps its inherited entries; LocalService is added to them.
    if (auto granted = run_icacls(*host.commands, config.cache_dir, {"/grant", kLocalServiceModify});
        !granted) {
      return failure(granted.error());
    }
    ServiceManager& manager = *host.manager;
    if (auto opened = manager.open_manager(ManagerAccess::Create); !opened) return failure(opened.error());
    const ServiceRegistration registration{kServiceName, "tessaline watch", executable,
                                           service_run_args(config_path), kAccount};
    auto registered = existing ? manager.change_service(registration) : manager.create_service(registration);
    if (!registered) return failure(registered.error());
    // Set before the remaining settings, because the service now exists even if one of them fails.
    // The description is cosmetic, so its result is dropped.
    made = 2;
    (void)manager.set_description(kServiceName, kDescription);
    if (auto set = manager.set_failure_actions(kServiceName, FailureActions{}); !set) {
      return failure("failure actions: " + set.error());
    }
    // Without this setting Windows applies the failure actions only when the process ends without
    // reporting that it stopped, not when it stops with an error code.
    if (auto set = manager.set_failure_on_non_crash(kServiceName); !set) {
      return failure("failure actions: " + set.error());
    }
    return std::string("Done. Start it with: Start-Service tessaline-watch");
  };
  return run_plan(mode, yes, dry_run, std::move(plan));
}

int uninstall_windows_service(const OutputMode& mode, bool yes, bool dry_run, const ServiceHost& host) {
  ServiceManager& manager = *host.manager;
  if (!manager.can_open(kServiceName)) {
    print_line(mode, std::string("No service named ") + kServiceName + ": nothing to do.");
    return 0;
  }
  // Read once, so the printed steps and the stop in carry_out agree even if the service changes
  // state in between.
  const bool running = manager.is_running(kServiceName);
  const std::optional<RegisteredService> found = manager.query_registration(kServiceName);
  // A registration that cannot be read counts as foreign, and the check below then refuses the
  // removal.
  const bool ours = found && contains_program_name(found->command_line);

  InstallPlan plan;
  if (running) plan.steps.push_back({std::string("stop the service ") + kServiceName, {}});
  plan.steps.push_back({std::string("remove the service ") + kServiceName, {}});
  plan.will_not = {"It will not remove the configuration, the cache or the state directory."};
  plan.checks = [&] {
    std::vector<PlanCheck> checks = {manager_check(manager, "running as Administrator")};
    if (ours) {
      checks.push_back(passed_check(std::string(kServiceName) + " was registered by service install"));
    } else {
      checks.push_back(
          failed_check(std::string(kServiceName) + " was not registered by tessaline", std::nullopt));
    }
    return checks;
  };
  plan.carry_out = [&]() -> std::expected<std::string, CarryOutError> {
    size_t made = 0;
    auto failure = [&](std::string message) {
      return std::unexpected(CarryOutError{std::move(message), made, {}, false});
    };
    if (auto opened = manager.open_manager(ManagerAccess::Connect); !opened) return failure(opened.error());
    // The stop, the status query and the deletion take no service name, so this open has to come
    // before them.
    if (auto opened = manager.open_for_removal(kServiceName); !opened) return failure(opened.error());
    if (running) {
      manager.send_stop();
      // Asks at most 30 times with a one-second pause after each "not yet", so the wait is about
      // half a minute. A failed query ends it as well. In every case the deletion is tried next.
      for (int query = 0; query < 30; ++query) {
        auto stopped = manager.query_stopped();
        if (!stopped || *stopped) break;
        host.sleep(std::chrono::seconds(1));
      }
      made = 1;
    }
    if (auto deleted = manager.delete_service(); !deleted) return failure(deleted.error());
    return std::string("Done. The configuration, the cache and the state directory were left in place.");
  };
  return run_plan(mode, yes, dry_run, std::move(plan));
}

}  // namespace tess
