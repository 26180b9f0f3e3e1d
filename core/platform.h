// The platform a build targets, its default directories, site names and the
// lexical path helpers. The logic for every platform is present in every
// build: paths are handled as text by the rules of the platform passed in, so
// Windows paths are parsed correctly on Linux too. Nothing here touches the
// file system except platform_dirs (macOS prefix probe), make_absolute
// (current directory) and find_existing_ancestor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

enum class Platform : uint8_t { Linux = 0, FreeBSD = 1, MacOs = 2, Windows = 3, Other = 4 };

// The platform this build runs on.
inline constexpr Platform kBuildPlatform = Platform::Linux;

struct PlatformDirs {
  std::filesystem::path config_dir;  // holds the configuration files by default
  std::filesystem::path state_base;  // each site has a directory below it
  Platform platform = kBuildPlatform;
};

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The build platform's directories, from the process environment.
PlatformDirs platform_dirs();
// The directories of `platform`; an empty variable counts as unset.
PlatformDirs platform_dirs_for(Platform platform, const EnvLookup& lookup);

// state_base joined with the site name.
std::filesystem::path site_base_dir(const PlatformDirs& dirs, std::string_view site_name);

// The site name of a document root: its components joined by "-", "root"
// when none is left.
std::string site_name_from_root(const std::filesystem::path& root,
                                Platform platform = kBuildPlatform);
// Replaces control characters and the characters Windows forbids in file
// names by "_".
std::string sanitize_site_name(std::string_view text);
// The site name of the server's proxy mode, from the origin's host and port.
std::string site_name_from_origin(std::string_view host, std::optional<uint16_t> port);

// A path split by the platform's rules. `prefix` is a Windows drive, UNC,
// verbatim or device prefix as written; `names` holds the normal and ".."
// components in order ("." components are dropped).
struct PathParts {
  std::string prefix;
  std::string prefix_key;  // the prefix in its parsed form, for comparisons
  bool has_root = false;
  std::vector<std::string> names;
};
PathParts split_path(std::string_view path, Platform platform = kBuildPlatform);

bool is_absolute_path(const std::filesystem::path& path, Platform platform = kBuildPlatform);
// `base` joined with `rest`, a separator inserted only where needed; an
// absolute `rest` replaces `base`.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view rest,
                                Platform platform = kBuildPlatform);

// Absolute and normalised, against the current directory; a relative path is
// returned unchanged when the current directory cannot be read.
std::filesystem::path make_absolute(const std::filesystem::path& path,
                                    Platform platform = kBuildPlatform);
// A relative path taken against `base`, normalised.
std::filesystem::path resolve_path(const std::filesystem::path& path,
                                   const std::filesystem::path& base,
                                   Platform platform = kBuildPlatform);
// Drops "." components and resolves ".." lexically; a ".." right after the
// root is dropped, so no path climbs above its root.
std::filesystem::path normalize_path(const std::filesystem::path& path,
                                     Platform platform = kBuildPlatform);

// Whether two paths have the same components (lexically; drive letters
// without regard to case; ".." compared as it stands).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b,
               Platform platform = kBuildPlatform);
// Whether `path` begins with all the components of `dir` (equal counts too).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir,
                 Platform platform = kBuildPlatform);

// The path itself when its metadata can be read, else its nearest such
// ancestor, else "/".
std::filesystem::path find_existing_ancestor(const std::filesystem::path& path);

}  // namespace tess
