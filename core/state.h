// A site's state directory and its `settings` file, which binds the state to
// one cache directory, one cache layout and one set of conversion settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/error.h"

namespace tess {

struct StateSettings {
  std::string layout = "?";
  std::string conversion = "?";
  std::optional<std::filesystem::path> cache_dir;
};

struct StateCheck {
  enum class Kind : uint8_t { NoSettings = 0, Same = 1, ConversionChanged = 2 };
  Kind kind = Kind::NoSettings;
  std::string recorded;  // ConversionChanged: the file's fingerprint
  std::string current;   // ConversionChanged: the configuration's fingerprint
};

std::filesystem::path settings_path(const std::filesystem::path& state_dir);

// The value of the first line that assigns `key` with "=", both sides trimmed.
std::optional<std::string> lookup_setting_line(std::string_view text, std::string_view key);

// The three lines of a settings file.
std::string state_settings_text(std::string_view fingerprint,
                                const std::filesystem::path& cache_dir);

// None when the state directory has no settings file yet.
Result<std::optional<StateSettings>> read_state_settings(const std::filesystem::path& state_dir);

// Compares the settings file with the configuration: another layout is
// UnknownLayout, another cache directory StateMismatch.
Result<StateCheck> check_state_settings(const Config& config);

// Creates the state directory and writes the settings file atomically.
Status write_state_settings(const Config& config);

// "the cache was built with other conversion settings (…)" for a changed
// fingerprint; none otherwise.
std::optional<std::string> describe_conversion_change(const StateCheck& check);
// The same, followed by "; run `tessaline-batch reset`".
std::optional<std::string> describe_conversion_change_reset(const StateCheck& check);

}  // namespace tess
