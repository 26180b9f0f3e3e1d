/*
 * Turns an Input into a validated Config for one form of the tool. build_config first settles the
 * working form, then refuses keys that form does not read, and only then derives origin, root,
 * site name and directories, each from the ones before it. The helpers next copy the sections, the
 * form's own block and the remaining root values over the defaults, and validate_config has the
 * last word. Values are moved out of the Input on the way, so the order of these steps matters.
 * The key table and list_present_keys have to agree on the dotted names.
 */
#include "core/config/model.h"

#include <algorithm>
#include <utility>

#include "core/config/validate.h"

namespace tess {

// One row for each key that can hold a value, with section keys under their dotted names. Of the
// 39 root keys, `form` has no row and the three sections are replaced by their 10 inner keys: 39 -
// 1 - 3 + 10 = 45. A new key needs a row here and a line in list_present_keys; without the row
// check_keys skips it and no form refuses it. The size must grow with the rows, because a list
// that is too short still compiles and leaves empty entries at the end.
const std::array<ConfigKey, 45> kConfigKeys = {{
    {"root", KeyKind::Path, KeyOwner::Every},
    {"cache_dir", KeyKind::Path, KeyOwner::Every},
    {"state_dir", KeyKind::Path, KeyOwner::Every},
    {"policy", KeyKind::Text, KeyOwner::Every},
    {"min_saving", KeyKind::Float, KeyOwner::Every},
    {"extensions", KeyKind::List, KeyOwner::Every},
    {"exclude", KeyKind::List, KeyOwner::Every},
    {"icc", KeyKind::Text, KeyOwner::Every},
    {"webp.quality", KeyKind::Float, KeyOwner::Every},
    {"webp.lossless_png", KeyKind::Boolean, KeyOwner::Every},
    {"avif.preset", KeyKind::Text, KeyOwner::Every},
    {"avif.quality", KeyKind::Integer, KeyOwner::Every},
    {"avif.threads", KeyKind::Integer, KeyOwner::Every},
    {"max_pixels", KeyKind::Integer, KeyOwner::Every},
    {"max_frames", KeyKind::Integer, KeyOwner::Every},
    {"min_size", KeyKind::Size, KeyOwner::Every},
    {"max_size", KeyKind::Size, KeyOwner::Every},
    {"compare_inode", KeyKind::Boolean, KeyOwner::Every},
    {"records", KeyKind::Text, KeyOwner::Every},
    {"records_map_size_mb", KeyKind::Integer, KeyOwner::Every},
    {"records_max_readers", KeyKind::Integer, KeyOwner::Every},
    {"short_cache", KeyKind::Duration, KeyOwner::Every},
    {"long_cache", KeyKind::Duration, KeyOwner::Every},
    {"jobs", KeyKind::Integer, KeyOwner::Every},
    {"min_free", KeyKind::Size, KeyOwner::Every},
    {"debug_header", KeyKind::Boolean, KeyOwner::Every},
    {"group", KeyKind::Text, KeyOwner::Every},
    {"file_mode", KeyKind::Mode, KeyOwner::Every},
    {"dir_mode", KeyKind::Mode, KeyOwner::Every},
    {"log.level", KeyKind::Text, KeyOwner::Every},
    {"log.format", KeyKind::Text, KeyOwner::Every},
    {"log.file", KeyKind::Path, KeyOwner::Every},
    {"log.max_size_mb", KeyKind::Integer, KeyOwner::Every},
    {"log.keep", KeyKind::Integer, KeyOwner::Every},
    {"inventory", KeyKind::Text, KeyOwner::Watch},
    {"settle", KeyKind::Duration, KeyOwner::Watch},
    {"listen", KeyKind::Text, KeyOwner::Server},
    {"origin", KeyKind::Text, KeyOwner::Server},
    {"origin_host", KeyKind::Text, KeyOwner::Proxy},
    {"origin_timeout", KeyKind::Duration, KeyOwner::Proxy},
    {"error_cache", KeyKind::Duration, KeyOwner::Proxy},
    {"revalidate", KeyKind::Duration, KeyOwner::Proxy},
    {"admin_token_sha256", KeyKind::Text, KeyOwner::Php},
    {"background", KeyKind::Text, KeyOwner::Php},
    {"serve", KeyKind::Text, KeyOwner::Php},
}};

namespace {

struct FormText {
  std::string_view text;
  Form form;
};
// Proxy has no text of its own: a file says "server", and its `origin` key makes it a proxy.
constexpr std::array<FormText, 6> kFormTexts = {{
    {"watch", Form::Watch}, {"batch", Form::Batch}, {"server", Form::Server},
    {"php", Form::Php},     {"apache", Form::Apache}, {"nginx", Form::Nginx},
}};

std::optional<Form> form_from_text(std::string_view text) {
  for (const FormText& entry : kFormTexts) {
    // The match is exact, so "Watch" is not a form.
    if (entry.text == text) return entry.form;
  }
  return std::nullopt;
}

bool is_server(Form form) { return form == Form::Server || form == Form::Proxy; }

const ConfigKey* find_key(std::string_view name) {
  auto it = std::find_if(kConfigKeys.begin(), kConfigKeys.end(),
                         [name](const ConfigKey& key) { return key.key == name; });
  // The pointer refers into the constant table and stays valid for the whole run.
  return it == kConfigKeys.end() ? nullptr : &*it;
}

// Why `effective` does not read a key of `owner`, or nothing when it does.
std::optional<std::string_view> refusal_of(KeyOwner owner, Form effective) {
  switch (owner) {
    case KeyOwner::Every:
      return std::nullopt;
    case KeyOwner::Watch:
      if (effective == Form::Watch) return std::nullopt;
      return "a setting of tessaline-watch";
    case KeyOwner::Server:
      if (is_server(effective)) return std::nullopt;
      return "a setting of tessaline-server";
    case KeyOwner::Proxy:
      if (effective == Form::Proxy) return std::nullopt;
      // A server without `origin` could become a proxy, so the text says how. `origin_timeout`
      // alone gives "`origin_timeout` is a setting of the proxy mode; set `origin` to use it;
      // server does not read it (remove it)".
      if (effective == Form::Server) return "a setting of the proxy mode; set `origin` to use it";
      return "a setting of tessaline-server's proxy mode";
    case KeyOwner::Php:
      if (effective == Form::Php) return std::nullopt;
      return "a setting of tessaline-php";
  }
  return std::nullopt;
}

CoreError refuse(std::string message) { return CoreError::configuration(std::move(message)); }

// The working form: the file's `form` when it names one the tool reads.
Result<Form> check_form(Form tool_form, const std::optional<std::string>& text) {
  if (!text) return tool_form;
  std::optional<Form> file_form = form_from_text(*text);
  if (!file_form) return std::unexpected(refuse("form " + quote_str(*text) + " is not a form of tessaline"));
  // form_from_text cannot return Proxy, so a proxy tool is compared as a server. Without this step
  // it would refuse a file that says "server".
  Form tool_reads = tool_form == Form::Proxy ? Form::Server : tool_form;
  // The batch tool accepts a file of any known form and goes on as that form: with form = "php" it
  // gets the keys, defaults and settings block of Php.
  if (tool_form != Form::Batch && *file_form != tool_reads) {
    return std::unexpected(refuse("this file was written for " + std::string(form_name(*file_form)) +
                                  " (form = " + quote_str(*text) + "); " +
                                  std::string(form_name(tool_form)) + " cannot read it"));
  }
  return *file_form;
}

Status check_keys(const Input& input, Form effective) {
  // The names come in byte order, so of several foreign keys the first in that order is reported,
  // wherever it stands in the file.
  for (const std::string& name : list_present_keys(input)) {
    const ConfigKey* key = find_key(name);
    if (key == nullptr) continue;  // `form`
    if (auto refusal = refusal_of(key->owner, effective)) {
      return std::unexpected(refuse("`" + name + "` is " + std::string(*refusal) + "; " +
                                    std::string(form_name(effective)) + " does not read it (remove it)"));
    }
  }
  return {};
}

// Only the proxy and php forms have a root to fall back on; the others end in an error whose
// advice fits the way they are run.
Result<std::filesystem::path> default_root(Form effective, const std::optional<Origin>& origin,
                                           const std::filesystem::path& file_dir,
                                           const PlatformDirs& dirs) {
  switch (effective) {
    case Form::Watch:
    case Form::Server:
      return std::unexpected(refuse("`root` is required"));
    case Form::Batch:
      return std::unexpected(refuse("`root` is required (or run with --root <dir>)"));
    case Form::Proxy:
      // Needs an origin. build_config picks Proxy only when `origin` is given and has parsed it by
      // this point, so the dereference holds.
      return join_path(site_base_dir(dirs, site_name_from_origin(origin->hostname, origin->port)),
                       "originals", dirs.platform);
    case Form::Php:
      // The root is the parent of the file's directory: a file in `/srv/site/conf` gives
      // `/srv/site`.
      return normalize_path(join_path(file_dir, "..", dirs.platform), dirs.platform);
    case Form::Apache:
      return std::unexpected(refuse("no root: the virtual host has no DocumentRoot"));
    case Form::Nginx:
      return std::unexpected(refuse("no root: set `root` in the server block"));
  }
  return std::unexpected(refuse("`root` is required"));
}

// Each value_or falls back on what the Config already holds, so a section that sets one key leaves
// its other defaults alone. The log file is left out because it must be resolved against the
// file's directory, which build_config does.
void apply_sections(Input& input, Config& config) {
  if (input.webp) {
    config.webp.quality = input.webp->quality.value_or(config.webp.quality);
    config.webp.lossless_png = input.webp->lossless_png.value_or(config.webp.lossless_png);
  }
  if (input.avif) {
    config.avif.preset = input.avif->preset.value_or(config.avif.preset);
    config.avif.quality = input.avif->quality.value_or(config.avif.quality);
    config.avif.threads = input.avif->threads.value_or(config.avif.threads);
  }
  if (input.log) {
    config.log.level = input.log->level.value_or(config.log.level);
    config.log.format = input.log->format.value_or(config.log.format);
    config.log.max_size_mb = input.log->max_size_mb.value_or(config.log.max_size_mb);
    config.log.keep = input.log->keep.value_or(config.log.keep);
  }
}

// Leaves the field's default when nothing was given. The optional still counts as set after the
// move, but its content must not be read again.
template <typename T>
void take(std::optional<T>& given, T& field) {
  if (given) field = std::move(*given);
}

void apply_root_values(Input& input, Config& config, Platform platform) {
  take(input.policy, config.policy);
  take(input.min_saving, config.min_saving);
  take(input.extensions, config.extensions);
  take(input.exclude, config.exclude);
  take(input.icc, config.icc);
  take(input.max_pixels, config.max_pixels);
  take(input.max_frames, config.max_frames);
  take(input.min_size, config.min_size);
  take(input.max_size, config.max_size);
  take(input.compare_inode, config.compare_inode);
  take(input.records, config.records);
  // Assigned in either case, so the default depends on the platform, 64 on Windows and 1024
  // elsewhere, and not on what Config starts with.
  config.records_map_size_mb = input.records_map_size_mb.value_or(platform == Platform::Windows ? 64 : 1024);
  take(input.records_max_readers, config.records_max_readers);
  // The two cache durations and the group stay optional in the Config, so later code can still
  // tell that they were not given.
  config.short_cache = input.short_cache;
  config.long_cache = input.long_cache;
  take(input.jobs, config.jobs);
  take(input.min_free, config.min_free);
  take(input.debug_header, config.debug_header);
  config.group = std::move(input.group);
  take(input.file_mode, config.file_mode);
  take(input.dir_mode, config.dir_mode);
}

// The settings block of the effective form, if it has one.
Status build_form_block(Input& input, std::optional<Origin> origin, const PlatformDirs& dirs,
                        Config& config) {
  // Depends on config.form being settled. Batch, Apache and Nginx have no block and fall through
  // to success.
  if (config.form == Form::Watch) {
    WatchSettings watch;
    if (input.inventory) {
      watch.inventory = std::move(*input.inventory);
    } else if (dirs.platform == Platform::FreeBSD) {
      watch.inventory = IntervalSchedule{3600};
    }
    watch.settle = input.settle.value_or(watch.settle);
    config.watch = std::move(watch);
  } else if (is_server(config.form)) {
    // The strings and the origin are moved into the argument, so the Input no longer holds them
    // afterwards.
    auto server = build_server_settings({std::move(input.listen), std::move(origin), std::move(input.origin_host),
                                         input.origin_timeout, input.error_cache, input.revalidate},
                                        dirs.platform);
    // The builders report plain text, which becomes a configuration error here, so that
    // load_unguarded puts the path in front.
    if (!server) return std::unexpected(refuse(std::move(server.error())));
    config.server = std::move(*server);
  } else if (config.form == Form::Php) {
    auto php = build_php_settings(std::move(input.admin_token_sha256), input.background, input.serve);
    if (!php) return std::unexpected(refuse(std::move(php.error())));
    config.php = std::move(*php);
  }
  return {};
}

}  // namespace

std::string_view form_name(Form form) {
  switch (form) {
    case Form::Watch: return "watch";
    case Form::Batch: return "batch";
    case Form::Server:
    // A proxy is called "server" in messages too, the same word a file uses for it.
    case Form::Proxy: return "server";
    case Form::Php: return "php";
    case Form::Apache: return "apache";
    case Form::Nginx: return "nginx";
  }
  return "watch";
}

// Lists what was given, whatever the value: a field of false or 0 is present. The section names
// are never listed by themselves, so an empty `[webp]` table adds nothing.
std::vector<std::string> list_present_keys(const Input& in) {
  // (root key, key inside a section); sorting the pairs gives the byte
  // order of the dotted names.
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  auto add = [&](std::string_view key, const auto& field) {
    // Tests whether the optional is set, not what it holds. An empty second half marks a root key.
    if (field) keys.emplace_back(key, std::string_view());
  };
  add("form", in.form);
  add("root", in.root);
  add("cache_dir", in.cache_dir);
  add("state_dir", in.state_dir);
  add("policy", in.policy);
  add("min_saving", in.min_saving);
  add("extensions", in.extensions);
  add("exclude", in.exclude);
  add("icc", in.icc);
  add("max_pixels", in.max_pixels);
  add("max_frames", in.max_frames);
  add("min_size", in.min_size);
  add("max_size", in.max_size);
  add("compare_inode", in.compare_inode);
  add("records", in.records);
  add("records_map_size_mb", in.records_map_size_mb);
  add("records_max_readers", in.records_max_readers);
  add("short_cache", in.short_cache);
  add("long_cache", in.long_cache);
  add("jobs", in.jobs);
  add("min_free", in.min_free);
  add("debug_header", in.debug_header);
  add("group", in.group);
  add("file_mode", in.file_mode);
  add("dir_mode", in.dir_mode);
  add("inventory", in.inventory);
  add("settle", in.settle);
  add("listen", in.listen);
  add("origin", in.origin);
  add("origin_host", in.origin_host);
  add("origin_timeout", in.origin_timeout);
  add("error_cache", in.error_cache);
  add("revalidate", in.revalidate);
  add("admin_token_sha256", in.admin_token_sha256);
  add("background", in.background);
  add("serve", in.serve);
  auto add_in = [&](std::string_view section, std::string_view key, const auto& field) {
    if (field) keys.emplace_back(section, key);
  };
  if (in.webp) {
    add_in("webp", "quality", in.webp->quality);
    add_in("webp", "lossless_png", in.webp->lossless_png);
  }
  if (in.avif) {
    add_in("avif", "preset", in.avif->preset);
    add_in("avif", "quality", in.avif->quality);
    add_in("avif", "threads", in.avif->threads);
  }
  if (in.log) {
    add_in("log", "level", in.log->level);
    add_in("log", "format", in.log->format);
    add_in("log", "file", in.log->file);
    add_in("log", "max_size_mb", in.log->max_size_mb);
    add_in("log", "keep", in.log->keep);
  }
  // For example, `log.level` comes before `long_cache`, because "log" sorts before "long_cache" in
  // the first half. Keys of one section are then ordered by their second half.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& [root, inner] : keys) {
    // ("avif", "quality") becomes "avif.quality", and ("jobs", "") becomes "jobs".
    names.push_back(inner.empty() ? std::string(root) : std::string(root) + "." + std::string(inner));
  }
  return names;
}

Result<Config> build_config(Form tool_form, Input input, const std::filesystem::path& file_dir,
                            const PlatformDirs& dirs) {
  const Platform platform = dirs.platform;
  // The tool's own form is only the starting point; everything below uses the form found here.
  auto working = check_form(tool_form, input.form);
  if (!working) return std::unexpected(std::move(working.error()));

  Config config;
  // The presence of `origin` alone separates Proxy from Server. In another form `origin` is
  // refused by the key check that follows, so past that check an origin is set exactly when the
  // form is Proxy.
  config.form = is_server(*working) ? (input.origin ? Form::Proxy : Form::Server) : *working;
  // Runs before anything is derived, so a foreign key is reported even if the root is missing as
  // well.
  if (auto keys = check_keys(input, config.form); !keys) return std::unexpected(std::move(keys.error()));

  std::optional<Origin> origin;
  if (input.origin) {
    auto parsed = parse_origin(*input.origin);
    if (!parsed) return std::unexpected(refuse(std::move(parsed.error())));
    origin = std::move(*parsed);
  }

  if (input.root) {
    // Relative paths in the file count from the file's directory, not from the current one.
    config.root = resolve_path(*input.root, file_dir, platform);
  } else {
    auto root = default_root(config.form, origin, file_dir, dirs);
    if (!root) return std::unexpected(std::move(root.error()));
    config.root = std::move(*root);
  }
  // A proxy is named after its origin even when the file gives a root; the other forms are named
  // after the root, so the root must be final here.
  config.site = config.form == Form::Proxy ? site_name_from_origin(origin->hostname, origin->port)
                                           : site_name_from_root(config.root, platform);
  const std::filesystem::path site_dir = site_base_dir(dirs, config.site);

  // Recorded as a flag because a default path, once filled in, looks the same as a given one.
  config.cache_dir_defaulted = !input.cache_dir;
  if (input.cache_dir) {
    config.cache_dir = resolve_path(*input.cache_dir, file_dir, platform);
  } else if (config.form == Form::Watch || config.form == Form::Batch) {
    // Watch and batch keep their cache inside the root: `/srv/www` gives `/srv/www/tessaline`.
    config.cache_dir = join_path(config.root, "tessaline", platform);
  } else if (config.form == Form::Php) {
    // Php keeps cache and state beside its configuration file, so neither depends on the site
    // name.
    config.cache_dir = join_path(file_dir, "cache", platform);
  } else {
    config.cache_dir = join_path(site_dir, "cache", platform);
  }

  config.state_dir_defaulted = !input.state_dir;
  if (input.state_dir) {
    config.state_dir = resolve_path(*input.state_dir, file_dir, platform);
  } else if (config.form == Form::Php) {
    config.state_dir = join_path(file_dir, ".state", platform);
  } else {
    // Unlike the cache, the state of watch and batch stays out of the root, in the directory named
    // after the site.
    config.state_dir = join_path(site_dir, "state", platform);
  }

  apply_sections(input, config);
  // The origin is given away here, so the default root and the site name, which read its host and
  // port, have to be done before.
  if (auto block = build_form_block(input, std::move(origin), dirs, config); !block) {
    return std::unexpected(std::move(block.error()));
  }
  apply_root_values(input, config, platform);
  // An empty file name counts as not given and leaves the default in place; it is not resolved to
  // the directory itself.
  if (input.log && input.log->file && !input.log->file->empty()) {
    config.log.file = resolve_path(*input.log->file, file_dir, platform);
  }

  // Comes last because it judges the finished Config, defaults and derived paths included. A
  // min_saving of 1.5 gets this far and is refused here.
  if (auto valid = validate_config(config, dirs); !valid) return std::unexpected(std::move(valid.error()));
  return config;
}

}  // namespace tess
