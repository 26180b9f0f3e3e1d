// Relative path keys of a site's originals, the paths of their variants and
// markers in the cache directory, and the site's image filter. Pure
// computation on text and paths: nothing here touches a file.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/glob_set.h"
#include "core/platform.h"

namespace tess {

// Why a text or path is no SourceKey.
enum class KeyError : uint8_t { NotPlain = 0, Unsafe = 1, NotUtf8 = 2, OutsideRoot = 3, Empty = 4 };

// The path of an original below root, components joined by "/" on every
// platform. Compared and hashed as text.
class SourceKey {
 public:
  const std::string& text() const { return text_; }
  auto operator<=>(const SourceKey&) const = default;

 private:
  friend std::expected<SourceKey, KeyError> parse_source_key(std::string_view text);
  friend std::expected<SourceKey, KeyError> make_source_key(const std::filesystem::path& root,
                                                            const std::filesystem::path& path,
                                                            Platform platform);
  explicit SourceKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A "/"-separated text (a stored key, a walked relative path) as a key.
std::expected<SourceKey, KeyError> parse_source_key(std::string_view text);
// The key of an absolute path below root, parsed by the platform's rules.
std::expected<SourceKey, KeyError> make_source_key(const std::filesystem::path& root,
                                                   const std::filesystem::path& path,
                                                   Platform platform = kBuildPlatform);
// Checks one non-empty key component.
std::expected<void, KeyError> check_key_component(std::string_view component);
// Whether Windows cannot store the component as a file name.
bool is_unsafe_windows_name(std::string_view component);

enum class VariantFormat : uint8_t { Webp = 0, Avif = 1 };
// "webp" or "avif".
std::string_view format_name(VariantFormat format);

std::filesystem::path source_path(const SourceKey& key, const std::filesystem::path& root);
std::filesystem::path variant_path(const SourceKey& key, const std::filesystem::path& cache_dir,
                                   VariantFormat format);
// The variant path with ".none" appended: the empty file left when a format
// gave no kept variant.
std::filesystem::path marker_path(const SourceKey& key, const std::filesystem::path& cache_dir,
                                  VariantFormat format);

// The extension of the key's last component, after a "{q}/" resize suffix is
// cut off; none when the name has no full stop past its first character.
std::optional<std::string_view> find_source_extension(const SourceKey& key);

// The original a cache file stands for: its name without ".webp"/".avif" and
// an optional ".none", when the rest ends in one of the extensions.
std::optional<std::string> cached_original_name(std::string_view file_name,
                                                const std::vector<std::string>& extensions);

// The image filter of a site; immutable once built and read by any thread.
struct SourceFilter {
  std::vector<std::string> extensions;  // lower-cased, configuration order
  GlobSet exclude;
  // Why the exclude patterns could not be built; when present, the filter
  // refuses every key rather than publish what was meant to be excluded.
  std::optional<std::string> exclude_failure;
  std::optional<std::filesystem::path> cache_dir_relative;
  std::optional<std::filesystem::path> state_dir_relative;
};

// Never fails: patterns that cannot be built give a filter that refuses
// every key, with the reason in `exclude_failure`.
SourceFilter build_source_filter(const Config& config);
// Whether the extension (without the dot) is a configured image extension.
bool has_image_extension(const Config& config, std::string_view extension);

// Whether the key names an original of the site.
bool accepts_source_key(const SourceFilter& filter, const SourceKey& key);
// Whether a walk of root leaves out the "/"-separated relative directory.
bool skips_directory(const SourceFilter& filter, std::string_view relative_dir);

}  // namespace tess

template <>
struct std::hash<tess::SourceKey> {
  size_t operator()(const tess::SourceKey& key) const noexcept {
    return std::hash<std::string>()(key.text());
  }
};
