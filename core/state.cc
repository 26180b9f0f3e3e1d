/*
 * Writes and checks the `settings` file that ties a state directory to a cache directory, a layout
 * and a conversion fingerprint. The writer and the reader share the key names and the layout text,
 * so a change to one needs the same change in the other. Checking reads the file, fills
 * StateSettings and compares it with the configuration; the result then feeds the two functions
 * that describe a changed conversion.
 */
#include "core/state.h"


#include "core/config/fingerprint.h"
#include "core/config/values.h"
#include "core/files/atomic_write.h"
#include "core/files/directories.h"
#include "core/files/whole_file.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Compared as text, so a recorded "03" would be another layout.
constexpr std::string_view kLayoutText = "3";

Result<std::optional<std::string>> read_utf8_file(const fs::path& path) {
  auto text = read_file_text(path);
  // Three outcomes pass through: a read error, no file, and text. Only text that is present is
  // checked for UTF-8.
  if (text && *text && !is_valid_utf8(**text)) {
    return std::unexpected(
        CoreError::io_message(path.string(), "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

fs::path settings_path(const fs::path& state_dir) { return state_dir / "settings"; }

std::optional<std::string> lookup_setting_line(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a line feed, end is npos and substr takes the whole rest, so a last line without an
    // ending still counts.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t equals = line.find('=');
    // Lines without "=" are skipped, not reported. The split is at the first "=", so "conversion
    // =a=b" gives "a=b"; trimming also removes the "\r" of CRLF files.
    if (equals == std::string_view::npos) continue;
    if (trim_unicode(line.substr(0, equals)) == key) {
      return std::string(trim_unicode(line.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

std::string state_settings_text(std::string_view fingerprint, const fs::path& cache_dir) {
  return "layout = " + std::string(kLayoutText) + "\nconversion = " + std::string(fingerprint) +
         "\ncache_dir = " + cache_dir.string() + "\n";
}

Result<std::optional<StateSettings>> read_state_settings(const fs::path& state_dir) {
  auto text = read_utf8_file(settings_path(state_dir));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  // A missing line leaves the default: "?" for layout and conversion, no value for cache_dir.
  StateSettings settings;
  if (auto layout = lookup_setting_line(**text, "layout")) settings.layout = std::move(*layout);
  if (auto conversion = lookup_setting_line(**text, "conversion")) {
    settings.conversion = std::move(*conversion);
  }
  if (auto cache_dir = lookup_setting_line(**text, "cache_dir")) settings.cache_dir = *cache_dir;
  return settings;
}

Result<StateCheck> check_state_settings(const Config& config) {
  auto settings = read_state_settings(config.state_dir);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A state directory without settings is accepted as new, with kind NoSettings.
  if (!*settings) return StateCheck{};
  const StateSettings& recorded = **settings;
  const std::string state_text = config.state_dir.string();
  // The layout is judged first, then the cache directory. Both are errors, whereas another
  // fingerprint is a normal result that the caller decides about.
  if (recorded.layout != kLayoutText) {
    return std::unexpected(CoreError::unknown_layout(state_text, recorded.layout));
  }
  // A file without a cache_dir line is refused too, shown as "?".
  if (!recorded.cache_dir || !same_path(*recorded.cache_dir, config.cache_dir)) {
    return std::unexpected(CoreError::state_mismatch(
        state_text, recorded.cache_dir ? recorded.cache_dir->string() : "?",
        config.cache_dir.string()));
  }
  std::string current = conversion_fingerprint(config);
  if (current == recorded.conversion) return StateCheck{StateCheck::Kind::Same, {}, {}};
  return StateCheck{StateCheck::Kind::ConversionChanged, recorded.conversion, std::move(current)};
}

Status write_state_settings(const Config& config) {
  const DirOptions options = state_dir_options();
  // The directory must exist before the file can be written into it.
  if (auto created = create_dirs(config.state_dir, options); !created) return created;
  const std::string text = state_settings_text(conversion_fingerprint(config), config.cache_dir);
  return write_atomic(settings_path(config.state_dir), WriteOptions{options, text, {}, {}});
}

std::optional<std::string> describe_conversion_change(const StateCheck& check) {
  if (check.kind != StateCheck::Kind::ConversionChanged) return std::nullopt;
  return "the cache was built with other conversion settings (" + check.recorded +
         " != " + check.current + ")";
}

std::optional<std::string> describe_conversion_change_reset(const StateCheck& check) {
  auto text = describe_conversion_change(check);
  // Adds the advice only when there is a change to describe.
  if (text) *text += "; run `tessaline-batch reset`";
  return text;
}

}  // namespace tess
