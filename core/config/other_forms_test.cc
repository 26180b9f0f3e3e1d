/*
 * Checks how listen addresses and origins are parsed and how server and PHP settings are built,
 * covering accepted values as well as the exact refusal texts. Parsed origins are fed into the
 * server settings, so the host derived there depends on the parser's lowercased hostname and
 * optional port.
 */
#include "core/config/other_forms.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The fixed tail of a refusal; the tests put the quoted input in front of it.
const std::string kUseHostPort = ": use host:port (127.0.0.1:8090) or unix:/path";

TEST(ParseListen, TcpAddresses) {
  EXPECT_EQ(parse_listen("  127.0.0.1:8090 "), Listen(TcpListen{"127.0.0.1:8090"}));
  // A plus sign before the port is accepted and kept as written, not reduced to 80.
  EXPECT_EQ(parse_listen("10.0.0.5:+80"), Listen(TcpListen{"10.0.0.5:+80"}));
  EXPECT_EQ(parse_listen("10.0.0.5:0"), Listen(TcpListen{"10.0.0.5:0"}));
  // The faults in turn: no port, no host, empty port, negative port, one past 65535, a sign
  // without digits, a letter among the digits.
  for (std::string_view bad : {"localhost", ":8090", "10.0.0.5:", "10.0.0.5:-80", "10.0.0.5:65536",
                               "10.0.0.5:+", "h:8a"}) {
    auto listen = parse_listen(bad);
    // Must stop the test here, since reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(listen) << bad;
    EXPECT_EQ(listen.error(), "listen \"" + std::string(bad) + "\"" + kUseHostPort);
  }
}

TEST(ParseListen, UnixSocketsNeedAnAbsolutePathOfThePlatform) {
  EXPECT_EQ(parse_listen("unix:/run/app.sock", Platform::Linux), Listen(UnixListen{"/run/app.sock"}));
  EXPECT_EQ(parse_listen("unix:run/app.sock", Platform::Linux).error(),
            "listen \"unix:run/app.sock\": a unix socket needs an absolute path");
  // The text accepted for Linux above is refused here, so the platform argument decides what is
  // absolute, not the system running the test.
  EXPECT_EQ(parse_listen("unix:/run/app.sock", Platform::Windows).error(),
            "listen \"unix:/run/app.sock\": a unix socket needs an absolute path");
}

TEST(ParseOrigin, PartsOfAnOrigin) {
  auto origin = parse_origin(" https://Backend:8443/app/ ");
  ASSERT_TRUE(origin);
  // The url keeps the capital B and loses only the blanks and the final slash; the hostname alone
  // is lowercased.
  EXPECT_EQ(origin->url, "https://Backend:8443/app");
  EXPECT_EQ(origin->hostname, "backend");
  EXPECT_EQ(origin->port, 8443);
  EXPECT_EQ(origin->path, "/app");
  EXPECT_TRUE(origin->https);

  origin = parse_origin("http://10.0.0.5");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->hostname, "10.0.0.5");
  // A port that was not written stays unset; the scheme's default is not filled in.
  EXPECT_EQ(origin->port, std::nullopt);
  EXPECT_EQ(origin->path, "");
  EXPECT_FALSE(origin->https);

  origin = parse_origin("http://[::1]:3000/x");
  ASSERT_TRUE(origin);
  // The brackets belong to the hostname, so the colons between them are not taken for the start of
  // a port.
  EXPECT_EQ(origin->hostname, "[::1]");
  EXPECT_EQ(origin->port, 3000);
  origin = parse_origin("http://[::1]");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->port, std::nullopt);
}

TEST(ParseOrigin, Refusals) {
  // The scheme is matched with case, so `HTTP` fails. A user part, a query and a fragment are
  // refused as well, not dropped.
  for (std::string_view bad : {"HTTP://host", "ftp://host", "http://", "http://:80", "http://u@host",
                               "http://host/a?b", "http://host/a#b", "http://host:65536", "http://host:",
                               "http://[::1"}) {
    auto origin = parse_origin(bad);
    ASSERT_FALSE(origin) << bad;
    EXPECT_EQ(origin.error(),
              "origin \"" + std::string(bad) + "\": use http://host[:port][/path] or https://\u2026");
  }
}

TEST(ServerSettings, DefaultsAndOriginHost) {
  auto plain = build_server_settings({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->listen, Listen(TcpListen{"127.0.0.1:8090"}));
  EXPECT_EQ(plain->origin_host, "");
  EXPECT_EQ(plain->origin_timeout, 10u);
  EXPECT_EQ(plain->error_cache, 10u);
  EXPECT_EQ(plain->revalidate, 3600u);

  ServerInput input;
  input.origin = *parse_origin("https://Backend:8443/app/");
  // Without a given origin_host it is made from the origin: hostname `backend`, then the written
  // port 8443.
  EXPECT_EQ(build_server_settings(input)->origin_host, "backend:8443");
  input.origin = *parse_origin("http://10.0.0.5");
  EXPECT_EQ(build_server_settings(input)->origin_host, "10.0.0.5");
  input.origin_host = "Given";
  EXPECT_EQ(build_server_settings(input)->origin_host, "Given");
}

TEST(PhpSettings, AdminToken) {
  const std::string upper(64, 'A');
  auto php = build_php_settings(upper, std::nullopt, std::nullopt);
  ASSERT_TRUE(php);
  EXPECT_EQ(php->admin_token_sha256, std::string(64, 'a'));
  EXPECT_EQ(php->background, Background::Auto);
  EXPECT_EQ(php->serve, Serve::Php);
  EXPECT_TRUE(build_php_settings("", std::nullopt, std::nullopt));
  const std::string message = "`admin_token_sha256` must be 64 hexadecimal characters (a SHA-256)";
  // 63 characters fail on length; 63 and a `g` have the right length and fail on the digit.
  EXPECT_EQ(build_php_settings(std::string(63, 'a'), {}, {}).error(), message);
  EXPECT_EQ(build_php_settings(std::string(63, 'a') + "g", {}, {}).error(), message);
}

}  // namespace
}  // namespace tess
