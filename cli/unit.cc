#include "cli/unit.h"

#include <system_error>

#include "cli/service_args.h"
#include "cli/unavailable.h"
#include "cli/users.h"

namespace tess {

UnitParams build_unit_params(const LoadedConfig& loaded, const std::string& user) {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) executable = "/usr/bin/tessaline-watch";
  return {executable, build_service_args(loaded), user, resolve_user_group(user)};
}

std::string gen_systemd(const UnitParams&) { exit_unavailable("gen"); }

}  // namespace tess
