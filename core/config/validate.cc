/*
 * Checks a finished Config rule by rule and returns the first broken rule as a configuration
 * error. Single values come first and the directories last, so a bad value hides a bad path. The
 * platform is an argument: it decides which paths are absolute, how they compare and whether
 * compare_inode is allowed.
 */
#include "core/config/validate.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/config/path_text.h"
#include "core/config/values.h"
#include "core/float_text.h"
#include "core/glob_set.h"

namespace tess {
namespace {

// Ignores the case of ASCII letters, so `JPG` is found. The names are listed without a dot, so
// `.jpg` is not.
bool is_supported_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 6> kSupported = {"jpg", "jpeg", "jpe", "jfif", "png", "gif"};
  std::string lower(extension);
  for (char& c : lower) {
    // Done by hand, independent of the locale: `A` is 65 and `a` is 97, 32 apart.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return std::find(kSupported.begin(), kSupported.end(), lower) != kSupported.end();
}

Status refuse(std::string message) { return std::unexpected(CoreError::configuration(std::move(message))); }

// The list fits one glob set (checked first: compiling a huge list would
// take long); each pattern compiles on its own as written (case-sensitively)
// and as the image filter compiles it (case-insensitively), and all of them
// together into the filter's one set, so the filter never has to leave one out.
Status validate_exclude(const std::vector<std::string>& patterns) {
  if (!fits_glob_set(patterns)) return refuse("exclude: " + std::string(kGlobSetTooLarge));
  for (const std::string& pattern : patterns) {
    // Neither pass replaces the other: ignoring case can make a pattern too large for the engine
    // that compiles well as written.
    for (GlobOptions options : {GlobOptions{}, GlobOptions{.case_insensitive = true}}) {
      auto glob = compile_glob(pattern, options);
      if (!glob) return std::unexpected(exclude_error(pattern, glob.error()));
    }
  }
  // Patterns that compile one by one can still be too large together. This message names no
  // pattern, since the set as a whole fails.
  if (auto set = GlobSet::build(patterns, {.case_insensitive = true}); !set) return refuse("exclude: " + set.error());
  return {};
}

// Rules 1 to 16: the values on their own.
Status validate_values(const Config& c, Platform platform) {
  // Written as a negated range so that NaN is refused: its comparisons are false, and a test for
  // `< 0` or `>= 1` would let it pass. The same form serves webp.quality.
  if (!(c.min_saving >= 0 && c.min_saving < 1)) {
    return refuse("min_saving must be in [0, 1), got " + plain_float_text(c.min_saving));
  }
  if (!(c.webp.quality >= 0 && c.webp.quality <= 100)) {
    return refuse("webp.quality must be 0..=100, got " + plain_float_text(c.webp.quality));
  }
  if (c.avif.quality > 100) return refuse("avif.quality must be 0..=100, got " + std::to_string(c.avif.quality));
  if (c.avif.threads > 256) return refuse("avif.threads must be at most 256 (0 = preset default)");
  // Needs its own check, because the loop below finds no fault in an empty list.
  if (c.extensions.empty()) return refuse("extensions is empty");
  for (const std::string& extension : c.extensions) {
    if (!is_supported_extension(extension)) {
      return refuse("extensions: " + extension + " is not a supported input (jpg, jpeg, jpe, jfif, png, gif)");
    }
  }
  if (auto exclude = validate_exclude(c.exclude); !exclude) return exclude;
  if (c.compare_inode && platform == Platform::Windows) return refuse("compare_inode is not supported on Windows");
  if (c.max_pixels == 0 || c.max_frames == 0) return refuse("max_pixels and max_frames must be positive");
  // A max_size of 0 switches this rule off, however large min_size is. Otherwise equal sizes are
  // refused too.
  if (c.max_size != 0 && c.min_size >= c.max_size) {
    return refuse("min_size (" + fmt_size(c.min_size) + ") must be below max_size (" + fmt_size(c.max_size) + ")");
  }
  if (c.jobs == 0) return refuse("jobs must be at least 1");
  if (c.records_max_readers == 0 || c.records_map_size_mb == 0) {
    return refuse("records_max_readers and records_map_size_mb must be positive");
  }
  if (c.log.max_size_mb == 0) return refuse("log.max_size_mb must be at least 1");
  // Both bits must be set: 0400 & 0600 is 0400, so a read-only mode fails, while 0644 & 0600 is
  // 0600 and passes.
  if ((c.file_mode & 0600) != 0600) {
    return refuse("file_mode " + fmt_mode(c.file_mode) + " must let the owner read and write (0600 at least)");
  }
  // 0600 fails here, as it lacks 0100, the bit that lets the owner enter a directory.
  if ((c.dir_mode & 0700) != 0700) {
    return refuse("dir_mode " + fmt_mode(c.dir_mode) + " must give the owner rwx (0700 at least)");
  }
  // A missing group is fine and means inheriting; one made only of blanks, Unicode blanks
  // included, is refused.
  if (c.group && trim_unicode(*c.group).empty()) return refuse("group is empty (remove it to inherit)");
  return {};
}

// A NUL ends a name for the system: "/srv\0x" would act on "/srv", not on
// the directory the configuration names and the messages show.
Status refuse_nul_characters(const Config& c) {
  // An unset optional becomes an empty view, which holds no NUL and passes. The views point into
  // `c`, so nothing is copied.
  const std::pair<const char*, std::string_view> named[] = {
      {"root", c.root.native()},
      {"cache_dir", c.cache_dir.native()},
      {"state_dir", c.state_dir.native()},
      {"log.file", c.log.file ? std::string_view(c.log.file->native()) : std::string_view()},
      {"group", c.group ? std::string_view(*c.group) : std::string_view()}};
  for (const auto& [key, text] : named) {
    // Searches the full length of the view; a C string function would stop at the very character
    // looked for.
    if (text.find('\0') != std::string_view::npos) {
      return refuse(std::string(key) + " must not contain a NUL character");
    }
  }
  return {};
}

// Rules 17 to 20: the three directories against each other. path_inside
// counts equal paths as inside.
Status validate_directories(const Config& c, Platform platform) {
  // Comes first, so that the comparisons below judge the whole name the system will act on.
  if (auto nul = refuse_nul_characters(c); !nul) return nul;
  if (!is_absolute_path(c.root, platform) || !is_absolute_path(c.cache_dir, platform) ||
      !is_absolute_path(c.state_dir, platform)) {
    return refuse("root, cache_dir and state_dir must be absolute paths");
  }
  const std::string cache = display_path(c.cache_dir);
  const std::string state = display_path(c.state_dir);
  // Asks whether root lies inside cache_dir. For root `/srv/site`, `/srv` is refused, while
  // `/srv/site/cache` passes, since a cache below root is allowed.
  if (path_inside(c.root, c.cache_dir, platform)) {
    return refuse("cache_dir (" + cache + ") must not be root or one of its parents");
  }
  if (path_inside(c.root, c.state_dir, platform)) {
    return refuse("state_dir (" + state + ") must not be root or one of its parents");
  }
  // Tested both ways round, because neither directory may hold the other; equal paths are caught
  // by either test.
  if (path_inside(c.state_dir, c.cache_dir, platform) || path_inside(c.cache_dir, c.state_dir, platform)) {
    return refuse("state_dir (" + state + ") and cache_dir (" + cache +
                  ") must be separate directories, neither inside the other");
  }
  return {};
}

}  // namespace

CoreError exclude_error(std::string_view pattern, std::string glob_error) {
  return CoreError::configuration("exclude " + std::string(pattern) + ": " + std::move(glob_error));
}

Status validate_config(const Config& config, const PlatformDirs& dirs) {
  // The directory rules run only after every rule on single values has passed.
  if (auto values = validate_values(config, dirs.platform); !values) return values;
  return validate_directories(config, dirs.platform);
}

}  // namespace tess
