/*
 * Turns the texts of `listen` and `origin` into typed values and fills the server and php
 * settings, with defaults for absent keys. Both address readers trim the text and check ports
 * through parse_port, but quote the untrimmed text in their errors. build_server_settings parses
 * `listen` itself, while the origin must already have gone through parse_origin. Failures come
 * back as plain message strings.
 */
#include "core/config/other_forms.h"

#include <algorithm>

namespace tess {
namespace {

// Decimal digits after at most one "+", from 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused too instead of reading as port 0.
  if (text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value at 655359 or less before the test, so even a very
    // long digit string can't overflow.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// Only A to Z change, whatever the locale; bytes of UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Capitals don't count, so the text must be lower-cased first.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `host` points into the text that was split and must not outlive it. An empty `port` means none
// was written, as a bad one refuses the whole authority.
struct HostPort {
  std::string_view host;
  std::optional<uint16_t> port;
};

// The host and port of an origin's authority, or nothing when it is refused.
std::optional<HostPort> split_authority(std::string_view authority) {
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8080" gives host
  // "[::1]" and port 8080.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  HostPort result{host, std::nullopt};
  if (port_text) {
    // "host:" arrives here with an empty port text and is refused, not taken as having no port.
    result.port = parse_port(*port_text);
    if (!result.port) return std::nullopt;
  }
  return result;
}

}  // namespace

std::expected<Listen, std::string> parse_listen(std::string_view text, Platform platform) {
  std::string_view value = trim_unicode(text);
  constexpr std::string_view kUnix = "unix:";
  // Must precede the host:port reading, which would otherwise take "unix" for a host.
  if (value.starts_with(kUnix)) {
    std::string_view socket = value.substr(kUnix.size());
    if (!is_absolute_path(std::filesystem::path(socket), platform)) {
      return std::unexpected("listen " + quote_str(text) + ": a unix socket needs an absolute path");
    }
    return UnixListen{std::filesystem::path(socket)};
  }
  // The last colon separates the port, so "[::1]:8090" works; a colon at position 0 means the host
  // is missing. The port is only checked here, and the address is stored as text.
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !parse_port(value.substr(colon + 1))) {
    return std::unexpected("listen " + quote_str(text) +
                           ": use host:port (127.0.0.1:8090) or unix:/path");
  }
  return TcpListen{std::string(value)};
}

std::expected<Origin, std::string> parse_origin(std::string_view text) {
  auto refused = [&] {
    return std::unexpected("origin " + quote_str(text) +
                           ": use http://host[:port][/path] or https://\u2026");
  };
  std::string_view url = trim_unicode(text);
  while (url.ends_with('/')) url.remove_suffix(1);

  Origin origin;
  origin.url = std::string(url);
  std::string_view rest;
  if (url.starts_with("https://")) {
    origin.https = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return refused();
  }
  // Without a slash, `slash` is npos and substr takes the whole rest as the authority, leaving the
  // path empty.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) origin.path = std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      origin.path.find_first_of("?#") != std::string::npos) {
    return refused();
  }
  auto host_port = split_authority(authority);
  if (!host_port) return refused();
  // Only the host is lower-cased; `url` and `path` keep their case. No port is filled in from the
  // scheme.
  origin.hostname = ascii_lower(host_port->host);
  origin.port = host_port->port;
  return origin;
}

std::expected<ServerSettings, std::string> build_server_settings(ServerInput input, Platform platform) {
  ServerSettings settings;
  auto listen = parse_listen(input.listen.value_or(std::string(kDefaultListen)), platform);
  if (!listen) return std::unexpected(std::move(listen.error()));
  settings.listen = std::move(*listen);
  // A written `origin_host` wins, even an empty one. Otherwise it is derived from the origin:
  // ImageHost:8080 yields "imagehost:8080", and without a port just the host name.
  if (input.origin_host) {
    settings.origin_host = std::move(*input.origin_host);
  } else if (input.origin) {
    settings.origin_host = input.origin->hostname;
    if (input.origin->port) settings.origin_host += ":" + std::to_string(*input.origin->port);
  }
  // Moved only now, since the lines above still read the host name and port from it.
  settings.origin = std::move(input.origin);
  settings.origin_timeout = input.origin_timeout.value_or(settings.origin_timeout);
  settings.error_cache = input.error_cache.value_or(settings.error_cache);
  settings.revalidate = input.revalidate.value_or(settings.revalidate);
  return settings;
}

std::expected<PhpSettings, std::string> build_php_settings(std::optional<std::string> admin_token_sha256,
                                                           std::optional<Background> background,
                                                           std::optional<Serve> serve) {
  PhpSettings settings;
  if (admin_token_sha256) {
    // Lower-casing before the check lets capital hex digits pass and gives the stored digest one
    // spelling.
    std::string token = ascii_lower(*admin_token_sha256);
    bool digest = token.size() == 64 && std::all_of(token.begin(), token.end(), is_hex_digit);
    // An empty token is accepted and stored as empty, the same as leaving the key out.
    if (!token.empty() && !digest) {
      return std::unexpected(std::string("`admin_token_sha256` must be 64 hexadecimal characters (a SHA-256)"));
    }
    settings.admin_token_sha256 = std::move(token);
  }
  settings.background = background.value_or(settings.background);
  settings.serve = serve.value_or(settings.serve);
  return settings;
}

}  // namespace tess
