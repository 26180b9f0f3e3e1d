/*
 * Finds a configuration file, reads it whole and turns it into a Config or into an error fit to
 * print. load_site_config settles the path with resolve_config_path, makes sure something exists
 * there, then loads it as the watch form. The loading itself passes the text through
 * parse_config_text and build_config, and load_config_with_dirs wraps it to turn an allocation
 * failure into an I/O error. Nothing is kept between calls.
 */
#include "core/config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <cstdlib>
#include <system_error>

#include "core/config/input.h"
#include "core/config/model.h"
#include "core/config/path_text.h"

namespace tess {
namespace {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and one set to the empty text stay distinct here; resolve_config_path is
  // what treats both as not given.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Closes a descriptor however reading ends, an allocation failure included.
struct ClosingFd {
  int fd;
  ~ClosingFd() { ::close(fd); }
};

// The whole file as UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Made before the system calls, so that nothing runs between a failing call and the reading of
  // errno.
  const std::string shown = display_path(path);
  // A directory can be opened this way too; the fault then comes from the first read.
  const ClosingFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(CoreError::io(shown, errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CoreError::io(shown, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Checked on the whole text, because a character of several bytes may be split between two
  // reads.
  if (!is_valid_utf8(text)) return std::unexpected(CoreError::io_message(shown, "stream did not contain valid UTF-8"));
  return text;
}

// The file's directory, absolute and normalised when the current directory is known.
std::filesystem::path file_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) current.clear();
  std::filesystem::path base = path.parent_path();
  // A bare name such as `watch.toml` has an empty parent, which means the current directory, or
  // "." when that cannot be found out.
  if (base.empty()) base = current.empty() ? std::filesystem::path(".") : current;
  return resolve_path(base, current);
}

// Reads, parses, builds and validates; allocation failures are the caller's.
Result<Config> load_unguarded(Form form, const std::filesystem::path& path, const PlatformDirs& dirs) {
  auto with_path = [&](CoreError error) {
    // I/O errors pass unchanged, since read_text_file has already put the path into them.
    if (error.kind == ErrorKind::Configuration) error.message = display_path(path) + ": " + error.message;
    return std::unexpected(std::move(error));
  };
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto input = parse_config_text(*text);
  if (!input) return with_path(std::move(input.error()));
  auto config = build_config(form, std::move(*input), file_directory(path), dirs);
  if (!config) return with_path(std::move(config.error()));
  return config;
}

}  // namespace

std::string_view default_config_file_name(Form form) {
  switch (form) {
    case Form::Watch: return "watch.toml";
    case Form::Batch: return "batch.toml";
    case Form::Server:
    // Both forms share a file name because the file's own `origin` key decides between them in
    // build_config.
    case Form::Proxy: return "server.toml";
    case Form::Php:
    case Form::Apache:
    case Form::Nginx: return "tessaline.toml";
  }
  return "watch.toml";
}

ConfigPath resolve_config_path(Form form, const std::optional<std::filesystem::path>& option,
                               const PlatformDirs& dirs, const EnvLookup& env) {
  // An option wins even when nothing exists at its path; existence is checked later by
  // load_site_config.
  if (option) return {*option, ConfigSource::Option};
  if (auto value = env(std::string(kConfigEnvVar)); value && !value->empty()) {
    return {std::filesystem::path(*value), ConfigSource::Environment};
  }
  return {join_path(dirs.config_dir, default_config_file_name(form), dirs.platform), ConfigSource::Default};
}

ConfigPath resolve_config_path(Form form, const std::optional<std::filesystem::path>& option,
                               const PlatformDirs& dirs) {
  return resolve_config_path(form, option, dirs, process_env);
}

std::expected<LoadedConfig, CommandFailure> load_site_config(
    const std::optional<std::filesystem::path>& option, const PlatformDirs& dirs, const EnvLookup& env) {
  ConfigPath found = resolve_config_path(Form::Watch, option, dirs, env);
  std::error_code ec;
  // A failed status call and a missing file end alike, with exit code 2.
  if (auto status = std::filesystem::status(found.path, ec); ec || !std::filesystem::exists(status)) {
    const std::string shown = display_path(found.path);
    std::string message = "no configuration file " + shown +
                          ": tessaline-watch always reads one (write it, or give one with --config <path>)";
    // The sample hint is for the default location only; a path somebody gave gets the plain
    // message.
    if (found.source == ConfigSource::Default && dirs.platform == Platform::FreeBSD) {
      message += "; copy " + shown + ".sample to start";
    }
    return std::unexpected(CommandFailure{std::move(message), 2});
  }
  // Comes after the check above so that the "no configuration file" message shows the path as it
  // was given.
  std::filesystem::path path = make_absolute(found.path);
  auto config = load_config_with_dirs(Form::Watch, path, dirs);
  if (!config) {
    // A configuration error already carries the path from load_unguarded, so it shows twice in
    // this message.
    return std::unexpected(CommandFailure{display_path(path) + ": " + fmt_core_error(config.error()),
                                          exit_code_of(config.error().kind)});
  }
  LoadedConfig loaded;
  loaded.config = std::move(*config);
  loaded.config_path = std::move(path);
  loaded.source = found.source;
  return loaded;
}

std::expected<LoadedConfig, CommandFailure> load_site_config(
    const std::optional<std::filesystem::path>& option, const PlatformDirs& dirs) {
  return load_site_config(option, dirs, process_env);
}

Result<Config> load_config_with_dirs(Form form, const std::filesystem::path& path, const PlatformDirs& dirs) {
  try {
    return load_unguarded(form, path, dirs);
  } catch (const std::bad_alloc&) {
    // A file too large to hold, such as a device that never ends.
    return std::unexpected(CoreError::io_message(display_path(path), "out of memory"));
  }
}

Result<Config> load_config(Form form, const std::filesystem::path& path) {
  return load_config_with_dirs(form, path, platform_dirs());
}

}  // namespace tess
