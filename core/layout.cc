/*
 * Keys are made in two ways that share one check: parse_source_key splits a text at "/",
 * make_source_key splits a path by platform rules and drops root's components, and both rely on
 * check_key_component before they construct a SourceKey. The path functions then only concatenate,
 * since a key holds no "." or ".." component that could lead out of the base directory.
 * build_source_filter lower-cases the extensions and makes the cache and state directories
 * relative to root once, so that accepts_source_key and skips_directory work on text alone.
 */
#include "core/layout.h"

#include <algorithm>
#include <array>

#include "core/platform.h"
#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Bytes outside A to Z pass unchanged, whatever the locale, so multi-byte UTF-8 sequences stay
// intact and "É" does not equal "é".
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The lengths are compared first because this form of std::equal reads as many bytes of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls `visit` with each "/"-separated component of the text, empty ones
// included, until it returns false; whether every call returned true.
template <typename Visit>
bool every_component(std::string_view text, Visit&& visit) {
  // "a/" yields "a" and then "", since a start equal to the size is still valid for substr; an
  // empty text yields one empty component.
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    if (!visit(text.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether a component of the "/"-separated text begins with a full stop.
bool has_hidden_component(std::string_view text) {
  return text.starts_with('.') || text.find("/.") != std::string_view::npos;
}

// What a byte of a key component may need a closer look for.
enum ByteClass : uint8_t {
  // Each class has its own bit, so check_key_component can OR the classes of a component's bytes
  // together and test the result once.
  kPlainByte = 0,
  kSeparator = 1,   // "/" or "\"
  kWindowsOnly = 2, // a character Windows refuses in a name
  kControlOrWide = 4,  // an ASCII control character, or a byte of a multi-byte sequence
};

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (size_t c = 0; c < 0x20; ++c) classes[c] = kControlOrWide;
  // DEL is a control character itself; the bytes above it have to be decoded before a control such
  // as U+0085 can be told from a letter.
  for (size_t c = 0x7F; c < 0x100; ++c) classes[c] = kControlOrWide;
  for (const char c : std::string_view("/\\")) classes[uint8_t(c)] = kSeparator;
  for (const char c : std::string_view("?*:\"<>|")) classes[uint8_t(c)] = kWindowsOnly;
  return classes;
}();

// COM and LPT followed by a digit or a superscript one, two or three.
bool is_numbered_device(std::string_view upper) {
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view rest = upper.substr(3);
  // "COM0" counts as well as "COM1". "COM" leaves nothing and "COM10" leaves two digits, so both
  // are ordinary names; a superscript is two bytes in UTF-8.
  if (rest.size() == 1) return is_ascii_digit(rest[0]);
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_reserved_device_name(std::string_view name) {
  // The name is cut at its first full stop, not its last, and spaces before that are dropped: "con
  // .png" becomes "con " and then "con", which is reserved.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr size_t kLongestDevice = 7;  // "CONOUT$"
  if (base.empty() || base.size() > kLongestDevice) return false;
  std::string upper(base);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
  return std::ranges::find(kDevices, upper) != kDevices.end() || is_numbered_device(upper);
}

// Whether the "/"-separated text lies in or below the relative directory.
bool lies_under(std::string_view text, const std::optional<fs::path>& dir) {
  if (!dir) return false;
  size_t pos = 0;
  for (const auto& part : *dir) {
    const std::string& name = part.native();
    // The test of pos keeps compare from throwing: with dir "private/state" and text "private",
    // pos is 8 after the first part but the text has 7 bytes.
    if (pos > text.size() || text.compare(pos, name.size(), name) != 0) return false;
    pos += name.size();
    // A part has to end where the text's component ends, so "tessaline2/x.jpg" does not lie under
    // "tessaline".
    if (pos < text.size() && text[pos] != '/') return false;
    ++pos;
  }
  return true;
}

// The components of `path` after all of root's, or none when `path` does not
// begin with them.
std::optional<std::vector<std::string>> components_below(const fs::path& root,
                                                         const fs::path& path,
                                                         Platform platform) {
  PathParts base = split_path(root.native(), platform);
  PathParts full = split_path(path.native(), platform);
  // Whole components are compared, so "/srv/www2" is not below "/srv/www". The size test keeps
  // std::equal from reading past full.names.
  if (base.prefix_key != full.prefix_key || base.has_root != full.has_root ||
      full.names.size() < base.names.size() ||
      !std::equal(base.names.begin(), base.names.end(), full.names.begin())) {
    return std::nullopt;
  }
  full.names.erase(full.names.begin(),
                   full.names.begin() + static_cast<ptrdiff_t>(base.names.size()));
  return std::move(full.names);
}

std::optional<fs::path> relative_inside(const fs::path& root, const fs::path& dir) {
  auto names = components_below(root, dir, kBuildPlatform);
  // A directory equal to root gives none as well: as an empty path it would make lies_under true
  // for every text.
  if (!names || names->empty()) return std::nullopt;
  fs::path relative;
  for (const std::string& name : *names) relative /= name;
  return relative;
}

// The key's path below base, its last component ending in `last_suffix`:
// the text is built once, then parsed as a path once.
fs::path join_key(const SourceKey& key, const fs::path& base, std::string_view last_suffix) {
  const std::string& prefix = base.native();
  std::string text;
  text.reserve(prefix.size() + 1 + key.text().size() + last_suffix.size());
  text += prefix;
  // "/srv/www" and "/srv/www/" give the same result. An empty base gets no slash, which would turn
  // the relative key into an absolute path.
  if (!prefix.empty() && prefix.back() != '/') text += '/';
  text += key.text();
  text += last_suffix;
  return fs::path(std::move(text));
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_listed_extension(const std::vector<std::string>& extensions, std::string_view extension) {
  return std::ranges::any_of(extensions, [&](const std::string& listed) {
    return equals_ignoring_ascii_case(listed, extension);
  });
}

}  // namespace

// A separator anywhere decides first, then the earlier of a bad sequence and a control character,
// then the Windows rules: "a?\xff.jpg" is NotUtf8 although "?" comes first. An empty component
// passes, so parse_source_key refuses those itself.
std::expected<void, KeyError> check_key_component(std::string_view component) {
  if (component == "." || component == "..") return std::unexpected(KeyError::NotPlain);
  uint8_t classes = kPlainByte;
  for (const char c : component) classes |= kByteClasses[uint8_t(c)];
  if (classes & kSeparator) return std::unexpected(KeyError::NotPlain);
  // Which of a bad sequence and a control character comes first decides.
  for (size_t pos = 0; (classes & kControlOrWide) && pos < component.size();) {
    const auto code = next_code_point(component, pos);
    if (!code) return std::unexpected(KeyError::NotUtf8);
    // The range is tested on code points, not bytes: U+0085 is the bytes C2 85, but "Å" is C3 85
    // and must pass.
    if (*code <= 0x1F || (*code >= 0x7F && *code <= 0x9F)) {
      return std::unexpected(KeyError::Unsafe);
    }
  }
  if ((classes & kWindowsOnly) || is_unsafe_windows_name(component)) {
    return std::unexpected(KeyError::Unsafe);
  }
  return {};
}

bool is_unsafe_windows_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == ' ' || name.back() == '.') return true;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // Windows may give a long name a short alias such as "PHOTO~1.JPG", so a tilde before a digit
    // could name another file. "a~b.jpg" passes.
    if (name[i] == '~' && is_ascii_digit(name[i + 1])) return true;
  }
  return is_reserved_device_name(name);
}

std::expected<SourceKey, KeyError> parse_source_key(std::string_view text) {
  if (text.empty()) return std::unexpected(KeyError::Empty);
  KeyError error{};
  const bool plain = every_component(text, [&error](std::string_view component) {
    auto checked = component.empty() ? std::unexpected(KeyError::NotPlain)
                                     : check_key_component(component);
    if (!checked) error = checked.error();
    return checked.has_value();
  });
  if (!plain) return std::unexpected(error);
  return SourceKey(std::string(text));
}

std::expected<SourceKey, KeyError> make_source_key(const fs::path& root, const fs::path& path,
                                                   Platform platform) {
  const auto names = components_below(root, path, platform);
  if (!names) return std::unexpected(KeyError::OutsideRoot);
  if (names->empty()) return std::unexpected(KeyError::Empty);
  std::string text;
  for (const std::string& name : *names) {
    if (name == "..") return std::unexpected(KeyError::NotPlain);
    // The whole name is checked for UTF-8 first, so a bad sequence wins here even after a control
    // character, where parse_source_key would report Unsafe.
    if (!is_valid_utf8(name)) return std::unexpected(KeyError::NotUtf8);
    if (auto checked = check_key_component(name); !checked) {
      return std::unexpected(checked.error());
    }
    if (!text.empty()) text += '/';
    text += name;
  }
  return SourceKey(std::move(text));
}

std::string_view format_name(VariantFormat format) {
  return format == VariantFormat::Webp ? "webp" : "avif";
}

fs::path source_path(const SourceKey& key, const fs::path& root) { return join_key(key, root, ""); }

fs::path variant_path(const SourceKey& key, const fs::path& cache_dir, VariantFormat format) {
  return join_key(key, cache_dir, "." + std::string(format_name(format)));
}

fs::path marker_path(const SourceKey& key, const fs::path& cache_dir, VariantFormat format) {
  return join_key(key, cache_dir, "." + std::string(format_name(format)) + ".none");
}

std::optional<std::string_view> find_source_extension(const SourceKey& key) {
  std::string_view text = key.text();
  const size_t marker = text.rfind("{q}/");
  if (marker != std::string_view::npos) {
    const std::string_view rest = text.substr(marker + 4);
    const size_t n = rest.size();
    // For "w100__" and 40 hex digits n is 46, so the underscores are looked for at 4 and 5. The
    // length test has to come before these subtractions, which would otherwise wrap around.
    if (rest.find('/') == std::string_view::npos && n >= 42 && rest[n - 42] == '_' &&
        rest[n - 41] == '_' && std::ranges::all_of(rest.substr(n - 40), is_ascii_hex)) {
      text = text.substr(0, marker);
    }
  }
  const size_t slash = text.rfind('/');
  return name_extension(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::optional<std::string> cached_original_name(std::string_view file_name,
                                                const std::vector<std::string>& extensions) {
  std::string_view rest = file_name;
  if (ends_with_ignoring_ascii_case(rest, ".none")) rest.remove_suffix(5);
  if (!ends_with_ignoring_ascii_case(rest, ".webp") &&
      !ends_with_ignoring_ascii_case(rest, ".avif")) {
    return std::nullopt;
  }
  rest.remove_suffix(5);
  const size_t dot = rest.rfind('.');
  // "b.webp" leaves "b", which has no full stop and so stands for no original. "B.JPG.webp.none"
  // leaves "B.JPG", returned with its case kept.
  if (dot == std::string_view::npos || !is_listed_extension(extensions, rest.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::string(rest);
}

SourceFilter build_source_filter(const Config& config) {
  SourceFilter filter;
  if (auto set = GlobSet::build(config.exclude, {.case_insensitive = true})) {
    filter.exclude = std::move(*set);
  } else {
    filter.exclude_failure = "exclude: " + set.error();
  }
  for (std::string extension : config.extensions) {
    std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
    filter.extensions.push_back(std::move(extension));
  }
  filter.cache_dir_relative = relative_inside(config.root, config.cache_dir);
  filter.state_dir_relative = relative_inside(config.root, config.state_dir);
  return filter;
}

bool has_image_extension(const Config& config, std::string_view extension) {
  return is_listed_extension(config.extensions, extension);
}

bool accepts_source_key(const SourceFilter& filter, const SourceKey& key) {
  // After a failed build `exclude` was never filled in, so its matches could not be relied on to
  // keep a key out.
  if (filter.exclude_failure) return false;
  const auto extension = find_source_extension(key);
  if (!extension || !is_listed_extension(filter.extensions, *extension)) return false;
  const std::string& text = key.text();
  if (has_hidden_component(text) || lies_under(text, filter.cache_dir_relative) ||
      lies_under(text, filter.state_dir_relative)) {
    return false;
  }
  return !filter.exclude.matches(text);
}

bool skips_directory(const SourceFilter& filter, std::string_view relative_dir) {
  if (relative_dir.empty()) return false;
  // Exclude patterns are not consulted: a directory whose files are excluded is still walked, and
  // accepts_source_key refuses the keys in it one by one.
  return has_hidden_component(relative_dir) || lies_under(relative_dir, filter.cache_dir_relative) ||
         lies_under(relative_dir, filter.state_dir_relative);
}

}  // namespace tess
