/*
 * Fixes the fingerprint at three levels: the JSON text, the hash of a Config set up in code, and
 * the hash of one loaded from configuration text by parse_config_text and build_config. Two
 * literal fingerprints recur, one for the default settings and one for the smallest policy. If
 * they change, fingerprints already stored with a site's cache no longer match.
 */
#include "core/config/fingerprint.h"

#include <gtest/gtest.h>

#include "core/config/input.h"
#include "core/config/model.h"

namespace tess {
namespace {

// Compares the whole text, so a member that is added, moved or formatted differently fails here
// with a readable difference, where the hash alone would show only that something changed.
TEST(ConversionFingerprint, DefaultWatchConfiguration) {
  Config config;
  EXPECT_EQ(conversion_settings_json(config),
            "{\"policy\":\"webp\",\"min_saving\":0.05,\"extensions\":[\"jpg\",\"jpeg\",\"png\",\"gif\"],"
            "\"icc\":\"keep\",\"webp_quality\":80.0,\"webp_lossless_png\":false,\"avif_preset\":\"balanced\","
            "\"avif_quality\":60,\"max_pixels\":50000000,\"max_frames\":10000,\"min_size\":5120,"
            "\"max_size\":10485760,\"compare_inode\":false}");
  EXPECT_EQ(conversion_fingerprint(config), "971b00b5251f61d6");
}

// The extra member comes last, after compare_inode, and the members before it keep their places.
TEST(ConversionFingerprint, SmallestPolicyAddsItsMember) {
  Config config;
  config.policy = Policy::Smallest;
  std::string json = conversion_settings_json(config);
  EXPECT_TRUE(json.starts_with("{\"policy\":\"smallest\","));
  EXPECT_TRUE(json.ends_with(",\"compare_inode\":false,\"smallest\":\"webp, avif if smaller\"}"));
  EXPECT_EQ(conversion_fingerprint(config), "11175d5ecf6ff454");
}

// Settings for paths, load and logging must not count, or moving a site or changing its job number
// would change the fingerprint. Extensions are hashed as written, so "JPG" and "jpg" differ.
TEST(ConversionFingerprint, OnlyConversionSettingsCount) {
  const std::string base = conversion_fingerprint(Config{});
  Config other;
  other.jobs = 8;
  other.avif.threads = 4;
  other.exclude = {"tmp/**"};
  other.min_free = 0;
  other.root = "/elsewhere";
  other.log.level = LogLevel::Debug;
  EXPECT_EQ(conversion_fingerprint(other), base);

  Config upper;
  upper.extensions[0] = "JPG";
  EXPECT_NE(conversion_fingerprint(upper), base);
}

TEST(ConversionFingerprint, FloatForms) {
  Config config;
  config.min_saving = 0;
  config.webp.quality = 0.1f;
  config.max_size = 0;
  std::string json = conversion_settings_json(config);
  EXPECT_NE(json.find("\"min_saving\":0.0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"webp_quality\":0.1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"max_size\":0,"), std::string::npos) << json;
  config.min_saving = 0.000001;
  EXPECT_NE(conversion_settings_json(config).find("\"min_saving\":1e-6,"), std::string::npos);
}

// The fingerprint of a configuration file as loading builds it.
std::string fingerprint_of(std::string_view text, Platform platform = Platform::Linux) {
  auto input = parse_config_text(text);
  EXPECT_TRUE(input) << input.error().message;
  const bool windows = platform == Platform::Windows;
  // The directories differ by platform, but the fingerprint must not depend on them; the Windows
  // case expects the same digits as Linux and FreeBSD.
  const PlatformDirs dirs{windows ? "C:\\ProgramData\\tessaline" : "/etc/tessaline",
                          windows ? "C:\\ProgramData\\tessaline" : "/var/lib/tessaline", platform};
  auto config = build_config(Form::Watch, std::move(*input), dirs.config_dir, dirs);
  EXPECT_TRUE(config) << config.error().message;
  return conversion_fingerprint(*config);
}

// Different spellings of the same settings must agree: defaults left out or written down, 80 or
// 80.0, a dotted key or a table, and the policy as a string or as a table with one empty member.
TEST(ConversionFingerprint, BuiltFromConfigurationFiles) {
  const struct {
    std::string_view text;
    Platform platform;
    const char* fingerprint;
  } cases[] = {
      {"root = '/srv/site'", Platform::Linux, "971b00b5251f61d6"},
      {"root = '/srv/site'", Platform::FreeBSD, "971b00b5251f61d6"},
      {"root = 'C:\\site'", Platform::Windows, "971b00b5251f61d6"},
      {"root = '/srv/site'\nwebp.quality = 80\nmin_saving = 0.05\njobs = 4\nexclude = ['tmp/**']",
       Platform::Linux, "971b00b5251f61d6"},
      {"root = '/srv/site'\n[webp]\nquality = 80.0\n[avif]\nthreads = 8\n", Platform::Linux,
       "971b00b5251f61d6"},
      {"root = '/srv/site'\npolicy = 'smallest'", Platform::Linux, "11175d5ecf6ff454"},
      {"root = '/srv/site'\npolicy = { smallest = {} }", Platform::Linux, "11175d5ecf6ff454"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint_of(c.text, c.platform), c.fingerprint) << c.text;
  // Loading must keep the case of an extension, otherwise this would equal the default
  // fingerprint.
  EXPECT_NE(fingerprint_of("root = '/srv/site'\nextensions = ['JPG', 'jpeg', 'png', 'gif']"), "971b00b5251f61d6");
}

// A count beyond the input takes what is there: three bytes with a count of 8 give six digits.
TEST(HexPrefix, LowerCaseDigitsOfTheFirstBytes) {
  const uint8_t bytes[] = {0, 15, 160};
  EXPECT_EQ(hex_prefix(bytes, 8), "000fa0");
  EXPECT_EQ(hex_prefix(bytes, 2), "000f");
  EXPECT_EQ(hex_prefix(bytes, 0), "");
  EXPECT_EQ(hex_prefix({}, 8), "");
}

}  // namespace
}  // namespace tess
