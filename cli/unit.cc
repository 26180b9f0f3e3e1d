/*
 * Turns a program path, service arguments, a user and a group into the text of a systemd unit.
 * build_unit_params collects the four values, and gen_systemd checks them before it fills the
 * template, so a refused value gives an error and no text. Both command lines of the unit come
 * from unit_command_line with the same program and arguments; the prepare one has an extra first
 * word.
 */
#include "cli/unit.h"

#include <system_error>

#include "cli/generated_values.h"
#include "cli/service_args.h"
#include "cli/system.h"
#include "cli/text_template.h"
#include "cli/users.h"
#include "core/config/values.h"

namespace tess {
namespace {

// The + in ExecStartPre makes systemd run the prepare step with full privileges in spite of User=,
// while ExecStart runs as the service user. Each @name@ here needs an entry of that name in
// gen_systemd.
constexpr std::string_view kUnitTemplate = R"(# tessaline-watch.service, @marker@ gen systemd
[Unit]
Description=tessaline: convert images as they change (tessaline-watch)
After=local-fs.target

[Service]
User=@user@
Group=@group@
ExecStartPre=+@prepare@
ExecStart=@start@
Nice=10
IOSchedulingClass=idle
Restart=on-failure
RestartSec=5s
# Hardening. No ProtectSystem: cache_dir is in the document root, which may be under /usr
# (/usr/share/nginx/html on RHEL and Amazon Linux).
NoNewPrivileges=true
PrivateTmp=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectControlGroups=true
RestrictNamespaces=true
RestrictRealtime=true
LockPersonality=true
SystemCallArchitectures=native
LimitNOFILE=65536

[Install]
WantedBy=multi-user.target
)";

std::expected<void, std::string> refuse_unsafe_params(const UnitParams& params) {
  std::string exe = path_display(params.exe);
  // A line break in a value would end its directive and start another line of the unit.
  if (auto ok = refuse_control_characters("the executable path", exe); !ok) return ok;
  // systemd refuses these in an executable's name however they are quoted.
  if (exe.find_first_of("\"'\\") != std::string::npos) {
    return std::unexpected("the executable path " + quote_str(exe) +
                           " holds a quote or a backslash, which systemd refuses in the name of a program: "
                           "install tessaline-watch at another path");
  }
  for (const std::string& arg : params.args) {
    if (auto ok = refuse_control_characters("the service argument", arg); !ok) return ok;
  }
  // An empty User= or Group= resets it: the service would run as root.
  if (params.user.empty() || params.group.empty()) {
    return std::unexpected(std::string("the user or its group is empty, which would run the service as root: "
                                       "name the user with --user"));
  }
  if (auto ok = refuse_control_characters("the user", params.user); !ok) return ok;
  return refuse_control_characters("the group", params.group);
}

}  // namespace

std::filesystem::path find_service_executable() {
  std::error_code error;
  // On Linux this link names the running program; the error_code form keeps a failure from
  // throwing.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return "/usr/bin/tessaline-watch";
  return exe;
}

UnitParams build_unit_params(const LoadedConfig& loaded, const std::string& user) {
  // The values follow the order of the UnitParams fields; user and group are both strings, so
  // swapping them would still compile.
  return {find_service_executable(), build_service_args(loaded), user, resolve_user_group(user)};
}

std::string unit_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::string line = quote_unit_executable(path_display(exe));
  for (const std::string& arg : args) line += " " + quote_shell_arg(arg);
  return line;
}

std::expected<std::string, std::string> gen_systemd(const UnitParams& params) {
  if (auto ok = refuse_unsafe_params(params); !ok) return std::unexpected(ok.error());
  std::vector<std::string> prepare_args = {"prepare"};
  prepare_args.insert(prepare_args.end(), params.args.begin(), params.args.end());
  // systemd reads % as the start of a specifier, so a user named a%b is written a%%b; in the
  // command lines unit_command_line does the quoting.
  return fill_template(kUnitTemplate, {{"marker", kServiceFileMarker},
                                       {"user", replace_byte_with_pair(params.user, '%', "%%")},
                                       {"group", replace_byte_with_pair(params.group, '%', "%%")},
                                       {"prepare", unit_command_line(params.exe, prepare_args)},
                                       {"start", unit_command_line(params.exe, params.args)}});
}

}  // namespace tess
