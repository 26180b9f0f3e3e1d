// Settings of the family's server (with its proxy mode) and php forms, and
// the readers of `listen`, `origin` and the php block. This program never
// runs those forms but reads and refuses their files alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/enums.h"
#include "core/config/values.h"
#include "core/platform.h"

namespace tess {

struct TcpListen {
  std::string address;  // host:port, trimmed
  bool operator==(const TcpListen&) const = default;
};
struct UnixListen {
  std::filesystem::path path;  // what follows "unix:"
  bool operator==(const UnixListen&) const = default;
};
using Listen = std::variant<TcpListen, UnixListen>;

struct Origin {
  std::string url;       // trimmed, trailing "/" removed
  std::string hostname;  // ASCII lower case; an IPv6 literal keeps its brackets
  std::string path;      // from the first "/" after the host, or empty
  std::optional<uint16_t> port;
  bool https = false;
  bool operator==(const Origin&) const = default;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8090";

struct ServerSettings {
  Listen listen = TcpListen{std::string(kDefaultListen)};
  std::optional<Origin> origin;  // present exactly in the proxy mode
  std::string origin_host;
  DurationValue origin_timeout = 10;
  DurationValue error_cache = 10;
  DurationValue revalidate = 3600;
};

struct PhpSettings {
  std::string admin_token_sha256;  // empty, or 64 lower-case hex digits
  Background background = Background::Auto;
  Serve serve = Serve::Php;
};

// A `listen` text; an absolute socket path is judged by `platform`'s rules.
std::expected<Listen, std::string> parse_listen(std::string_view text,
                                                Platform platform = kBuildPlatform);
std::expected<Origin, std::string> parse_origin(std::string_view text);

// The values of the server keys a file sets; absent ones take their defaults.
struct ServerInput {
  std::optional<std::string> listen;
  std::optional<Origin> origin;
  std::optional<std::string> origin_host;
  std::optional<DurationValue> origin_timeout;
  std::optional<DurationValue> error_cache;
  std::optional<DurationValue> revalidate;
};
std::expected<ServerSettings, std::string> build_server_settings(ServerInput input,
                                                                 Platform platform = kBuildPlatform);
std::expected<PhpSettings, std::string> build_php_settings(std::optional<std::string> admin_token_sha256,
                                                           std::optional<Background> background,
                                                           std::optional<Serve> serve);

}  // namespace tess
