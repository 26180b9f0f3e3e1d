// Finding, reading, parsing, building and validating a site's configuration
// file, with the messages and exit codes a command ends on when that fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/config/config.h"
#include "core/error.h"
#include "core/platform.h"

namespace tess {

enum class ConfigSource : uint8_t { Option = 0, Environment = 1, Default = 2 };

struct ConfigPath {
  std::filesystem::path path;  // as found: relative when given relative
  ConfigSource source = ConfigSource::Default;
};

// The configuration of one command and where it came from.
struct LoadedConfig {
  Config config;
  // The state directory used instead of the default, and the default the
  // service user cannot create.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> state_dir_fallback;
  std::optional<std::filesystem::path> config_path;  // absolute and normalised
  // Directories a command line gives instead of a file (the batch tool's way).
  std::optional<std::filesystem::path> root_override;
  std::optional<std::filesystem::path> cache_override;
  std::optional<std::filesystem::path> state_override;
  ConfigSource source = ConfigSource::Default;
};

// "watch.toml", "batch.toml", "server.toml" or "tessaline.toml".
std::string_view default_config_file_name(Form form);

// The environment variable that names the configuration file.
inline constexpr std::string_view kConfigEnvVar = "TESSALINE_CONFIG";

// --config, else TESSALINE_CONFIG when set and not empty, else the form's
// file in config_dir.
ConfigPath resolve_config_path(Form form, const std::optional<std::filesystem::path>& option,
                               const PlatformDirs& dirs, const EnvLookup& env);
ConfigPath resolve_config_path(Form form, const std::optional<std::filesystem::path>& option,
                               const PlatformDirs& dirs);

// The watch form's configuration for a command, or the failure to report.
std::expected<LoadedConfig, CommandFailure> load_site_config(
    const std::optional<std::filesystem::path>& option, const PlatformDirs& dirs, const EnvLookup& env);
std::expected<LoadedConfig, CommandFailure> load_site_config(
    const std::optional<std::filesystem::path>& option, const PlatformDirs& dirs);

// Reads, parses, builds and validates the file; a configuration error's
// message gets the path and ": " in front.
Result<Config> load_config_with_dirs(Form form, const std::filesystem::path& path,
                                     const PlatformDirs& dirs);
// load_config_with_dirs with the build platform's directories.
Result<Config> load_config(Form form, const std::filesystem::path& path);

}  // namespace tess
