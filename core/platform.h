// The platform a build targets and its default directories. The logic for
// every platform is present in every build; tests pass any platform.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tess {

enum class Platform : uint8_t { Linux = 0, FreeBSD = 1, MacOs = 2, Windows = 3, Other = 4 };

// The platform this build runs on.
inline constexpr Platform kBuildPlatform = Platform::Linux;

struct PlatformDirs {
  std::filesystem::path config_dir;  // holds the configuration files by default
  std::filesystem::path state_base;  // each site has a directory below it
  Platform platform = kBuildPlatform;
};

}  // namespace tess
