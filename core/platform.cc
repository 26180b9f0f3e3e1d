/*
 * Handles paths as text by the rules of a platform given as an argument, so Windows paths can be
 * worked on elsewhere too. The base is split_path, which cuts a path into prefix, root and names;
 * joining, normalising and comparing build on those parts. On top of them stand the default
 * directories of each platform and the site names derived from a root path or an origin. The file
 * system is asked only for the Homebrew directory, the current directory and the nearest existing
 * ancestor.
 */
#include "core/platform.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

bool is_windows(Platform platform) { return platform == Platform::Windows; }

char separator_of(Platform platform) { return is_windows(platform) ? '\\' : '/'; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the component starting at `pos`, up to the next separator.
size_t component_end(std::string_view s, size_t pos, bool verbatim) {
  while (pos < s.size() && s[pos] != '\\' && (verbatim || s[pos] != '/')) ++pos;
  // An index into `s`, counted from its start; it equals s.size() when no separator follows.
  return pos;
}

// Parses a Windows prefix; gives its length in `s` (0 when there is none)
// and whether only backslashes separate what follows it.
size_t parse_windows_prefix(std::string_view s, PathParts& parts, bool& verbatim) {
  verbatim = false;
  // The two longer forms must be tried before the plain double backslash, which they also begin
  // with.
  if (s.starts_with("\\\\?\\")) {
    verbatim = true;
    std::string_view rest = s.substr(4);
    if (rest.starts_with("UNC\\")) {
      // In `\\?\UNC\srv\share\x` the server starts at 8 and ends at 11, the share ends at 17, and
      // the key becomes `vunc:srv\share`. The min keeps the start within the text when nothing
      // follows the server.
      size_t server_end = component_end(s, 8, true);
      size_t share_end = component_end(s, std::min(server_end + 1, s.size()), true);
      parts.prefix_key = "vunc:" + std::string(s.substr(8, share_end - 8));
      return share_end;
    }
    if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':') {
      // The drive letter is put in upper case, so both spellings give one key. The key differs
      // from the "disk:" of a plain drive, so the two forms never compare equal.
      parts.prefix_key = std::string("vdisk:") + ascii_upper(rest[0]);
      return 6;
    }
    size_t end = component_end(s, 4, true);
    parts.prefix_key = "verbatim:" + std::string(s.substr(4, end - 4));
    return end;
  }
  if (s.starts_with("\\\\.\\")) {
    size_t end = component_end(s, 4, false);
    parts.prefix_key = "device:" + std::string(s.substr(4, end - 4));
    return end;
  }
  if (s.starts_with("\\\\")) {
    size_t server_end = component_end(s, 2, false);
    size_t share_end = component_end(s, std::min(server_end + 1, s.size()), false);
    std::string server(s.substr(2, server_end - 2));
    // For `\\srv` alone both ends coincide and the share stays empty; the test keeps the
    // subtraction from going below zero.
    std::string share = share_end > server_end ? std::string(s.substr(server_end + 1, share_end - server_end - 1)) : "";
    parts.prefix_key = "unc:" + server + "\\" + share;
    return share_end;
  }
  if (s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':') {
    // Only the key is put in upper case; the prefix text keeps the letter as it was written.
    parts.prefix_key = std::string("disk:") + ascii_upper(s[0]);
    return 2;
  }
  return 0;
}

// Puts the parts together with the platform's own separator. Doubled and trailing separators are
// gone, because split_path did not keep them. No prefix, root or names gives an empty string.
std::string parts_to_text(const PathParts& parts, Platform platform) {
  const char sep = separator_of(platform);
  std::string out = parts.prefix;
  if (parts.has_root) out += sep;
  for (size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) out += sep;
    out += parts.names[i];
  }
  return out;
}

// A variable that is set but empty counts as unset, so the caller's default applies.
std::optional<std::string> non_empty(const EnvLookup& lookup, const std::string& name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Symbolic links are followed, so a dangling link counts as missing, and so does a path whose
// status can't be read.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Control characters and the characters Windows forbids in file names. The same set applies on
// every platform, so a site gets the same name everywhere.
bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

// `C:\a\.\b/` gives the prefix `C:`, a root and the names a and b; `C:a` gives the prefix without
// a root. Outside Windows there is no prefix, and a backslash is an ordinary character of a name.
PathParts split_path(std::string_view s, Platform platform) {
  PathParts parts;
  size_t pos = 0;
  bool verbatim = false;
  if (is_windows(platform)) {
    pos = parse_windows_prefix(s, parts, verbatim);
    parts.prefix = std::string(s.substr(0, pos));
  }
  const auto is_sep = [&](char c) { return c == '/' || (is_windows(platform) && c == '\\'); };
  // After a verbatim prefix a slash belongs to the name, so only the backslash separates.
  const auto is_separator = [&](char c) { return verbatim ? c == '\\' : is_sep(c); };
  if (pos < s.size() && is_separator(s[pos])) parts.has_root = true;
  while (pos < s.size()) {
    while (pos < s.size() && is_separator(s[pos])) ++pos;
    size_t end = pos;
    while (end < s.size() && !is_separator(s[end])) ++end;
    if (end > pos) {
      std::string_view name = s.substr(pos, end - pos);
      // A ".." is kept, since what it cancels depends on the names before it; normalize_path
      // decides that.
      if (name != ".") parts.names.emplace_back(name);
    }
    pos = end;
  }
  return parts;
}

PlatformDirs platform_dirs() {
  return platform_dirs_for(kBuildPlatform, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change of the environment may invalidate the pointer.
    return std::string(value);
  });
}

PlatformDirs platform_dirs_for(Platform platform, const EnvLookup& lookup) {
  PlatformDirs dirs;
  dirs.platform = platform;
  switch (platform) {
    case Platform::FreeBSD:
      dirs.config_dir = "/usr/local/etc/tessaline";
      dirs.state_base = "/var/db/tessaline";
      break;
    case Platform::MacOs: {
      // The argument of value_or is evaluated in any case, so /opt/homebrew is looked up on disk
      // even when the variable is set.
      std::string prefix = non_empty(lookup, "HOMEBREW_PREFIX")
                               .value_or(path_exists("/opt/homebrew") ? "/opt/homebrew" : "/usr/local");
      dirs.config_dir = join_path(prefix, "etc/tessaline", platform);
      dirs.state_base = join_path(prefix, "var/tessaline", platform);
      break;
    }
    case Platform::Windows: {
      std::string base = non_empty(lookup, "ProgramData").value_or("C:\\ProgramData");
      dirs.config_dir = join_path(base, "tessaline", platform);
      dirs.state_base = dirs.config_dir;
      break;
    }
    case Platform::Linux:
    case Platform::Other:
      dirs.config_dir = "/etc/tessaline";
      dirs.state_base = "/var/lib/tessaline";
      break;
  }
  return dirs;
}

fs::path site_base_dir(const PlatformDirs& dirs, std::string_view site_name) {
  return join_path(dirs.state_base, site_name, dirs.platform);
}

std::string sanitize_site_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    // decode_utf8 moves `pos` past the character it read, which is why the loop has no step of its
    // own.
    char32_t c = decode_utf8(text, pos);
    append_utf8(out, is_forbidden(c) ? U'_' : c);
  }
  return out;
}

// `/srv/www/site` becomes "srv-www-site" and `C:\sites\a` becomes "C-sites-a". Nothing is left of
// `/`, which is then called "root".
std::string site_name_from_root(const fs::path& root, Platform platform) {
  const PathParts parts = split_path(root.native(), platform);
  std::string joined;
  const auto add = [&](std::string_view piece) {
    if (!joined.empty()) joined += '-';
    joined += piece;
  };
  std::string prefix;
  for (char c : parts.prefix) {
    if (c != '.' && c != ':' && c != '?' && c != '\\') prefix += c;
  }
  if (!prefix.empty()) add(to_valid_utf8(prefix));
  for (const std::string& name : parts.names) {
    if (name != "..") add(to_valid_utf8(name));
  }
  std::string name = sanitize_site_name(joined);
  return name.empty() ? "root" : name;
}

// `Example.COM` with port 443 gives "example.com-443", and `[::1]` with 8080 gives "---1--8080".
// Colons are replaced before sanitising, which would turn them into underscores instead.
std::string site_name_from_origin(std::string_view host, std::optional<uint16_t> port) {
  std::string text;
  for (char c : host) {
    if (c == ':' || c == '[' || c == ']') {
      text += '-';
    } else {
      text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string name = sanitize_site_name(text);
  if (port) name += "-" + std::to_string(*port);
  return name;
}

bool is_absolute_path(const fs::path& path, Platform platform) {
  const PathParts parts = split_path(path.native(), platform);
  if (!is_windows(platform)) return parts.has_root;
  if (parts.prefix.empty()) return false;
  // `C:\a` is absolute, while `C:a` depends on the drive's current directory. The other prefixes,
  // such as `\\srv\share`, are absolute even without a separator after them.
  return parts.has_root || !parts.prefix_key.starts_with("disk:");
}

fs::path join_path(const fs::path& base, std::string_view rest, Platform platform) {
  // An absolute second path replaces the base entirely.
  if (is_absolute_path(fs::path(rest), platform)) return fs::path(rest);
  const std::string& text = base.native();
  const PathParts rest_parts = split_path(rest, platform);
  // Reached only with Windows rules, where `\x` joined to `C:\a` gives `C:\x`; elsewhere a rooted
  // path is absolute and has been returned above.
  if (rest_parts.has_root) {
    // A rooted path without prefix keeps the base's drive.
    return fs::path(split_path(text, platform).prefix + std::string(rest));
  }
  // A separator put after an empty base would turn a relative path into a rooted one.
  if (text.empty()) return fs::path(rest);
  const PathParts base_parts = split_path(text, platform);
  // `C:` joined with `a` must stay `C:a`; a separator in between would change its meaning to the
  // root of the drive.
  const bool bare_drive = base_parts.prefix == text && base_parts.prefix_key.starts_with("disk:");
  const char last = text.back();
  const bool ends_with_sep = last == '/' || (is_windows(platform) && last == '\\');
  std::string out = text;
  if (!ends_with_sep && !bare_drive) out += separator_of(platform);
  out += rest;
  return fs::path(out);
}

// Works on the text alone, so a ".." cancels the name before it even if that name is a symbolic
// link. `/a/../../b` gives `/b`, `../a/..` gives `..`, and `a/..` gives an empty path.
fs::path normalize_path(const fs::path& path, Platform platform) {
  PathParts parts = split_path(path.native(), platform);
  std::vector<std::string> names;
  for (std::string& name : parts.names) {
    if (name != "..") {
      names.push_back(std::move(name));
    } else if (!names.empty() && names.back() != "..") {
      names.pop_back();
    } else if (!(names.empty() && parts.has_root)) {
      // A ".." right after the root would climb above it: dropped.
      names.push_back(std::move(name));
    }
  }
  parts.names = std::move(names);
  return fs::path(parts_to_text(parts, platform));
}

fs::path make_absolute(const fs::path& path, Platform platform) {
  if (is_absolute_path(path, platform)) return normalize_path(path, platform);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a current directory the path comes back as it was, still relative and not normalised.
  if (ec) return path;
  return normalize_path(join_path(cwd, path.native(), platform), platform);
}

fs::path resolve_path(const fs::path& path, const fs::path& base, Platform platform) {
  if (is_absolute_path(path, platform)) return normalize_path(path, platform);
  // The base is taken as it is: a relative base gives a relative result.
  return normalize_path(join_path(base, path.native(), platform), platform);
}

namespace {

// A UNC or device prefix carries a root of its own: a share named with or
// without a final separator is the same directory.
bool rooted(const PathParts& parts) {
  return parts.has_root || parts.prefix_key.starts_with("unc:") || parts.prefix_key.starts_with("device:");
}

bool same_head(const PathParts& a, const PathParts& b) {
  return a.prefix_key == b.prefix_key && rooted(a) == rooted(b);
}

}  // namespace

// `/a//b/.` and `/a/b` are the same here. Names are compared byte for byte, with case, on Windows
// too, and a ".." counts as a name, so paths that may contain one should be normalised first.
bool same_path(const fs::path& a, const fs::path& b, Platform platform) {
  if (a.native() == b.native()) return true;
  const PathParts pa = split_path(a.native(), platform);
  const PathParts pb = split_path(b.native(), platform);
  return same_head(pa, pb) && pa.names == pb.names;
}

bool path_inside(const fs::path& path, const fs::path& dir, Platform platform) {
  const PathParts p = split_path(path.native(), platform);
  const PathParts d = split_path(dir.native(), platform);
  // The size check also guards the comparison below, which reads as many names from the path as
  // the directory has.
  if (!same_head(p, d) || d.names.size() > p.names.size()) return false;
  // Whole names are compared, so `/a/bc` is not inside `/a/b`. A path is inside itself.
  return std::equal(d.names.begin(), d.names.end(), p.names.begin());
}

fs::path find_existing_ancestor(const fs::path& path) {
  fs::path current = path;
  while (!current.empty()) {
    if (path_exists(current)) return current;
    fs::path parent = current.parent_path();
    // The parent of a root is the root itself, so without this test the loop would not end. A
    // relative path runs out into an empty one instead; both ways lead to "/".
    if (parent == current) break;
    current = std::move(parent);
  }
  return "/";
}

}  // namespace tess
