// The systemd unit of tessaline-watch and the values it is written from.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/load.h"

namespace tess {

struct UnitParams {
  std::filesystem::path executable;  // canonical path of this program
  std::vector<std::string> args;     // the service arguments
  std::string user;
  std::string group;
};

// The unit's values for the loaded configuration and the service user; the
// executable is "/usr/bin/tessaline-watch" when its own path cannot be found.
UnitParams build_unit_params(const LoadedConfig& loaded, const std::string& user);

// The text of tessaline-watch.service.
std::string gen_systemd(const UnitParams& params);

}  // namespace tess
