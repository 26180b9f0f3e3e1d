/*
 * Checks the settings file from both sides: the exact bytes written, and how hand-made files are
 * read and judged. The fixture gives a configuration whose state directory does not exist at
 * first; tests create it by writing settings through the code itself or through write_settings.
 * Expected fingerprints come from conversion_fingerprint, so the tests do not depend on a
 * particular value.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include "core/config/fingerprint.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.root = dir_ / "www";
    config_.cache_dir = dir_ / "www" / "tessaline";
    config_.state_dir = dir_ / "state";
  }

  // Creates the state directory when needed and replaces any earlier file, so a test can call it
  // repeatedly.
  void write_settings(const std::string& text) const {
    test::write_file(settings_path(config_.state_dir), text);
  }

  test::TempDir dir_{"state"};
  Config config_;
};

// The exact text matters because files written by one run are read by later ones. Reading it back
// at the end must give Same.
TEST_F(StateTest, WritesSettingsByteForByte) {
  ASSERT_TRUE(write_state_settings(config_));
  EXPECT_EQ(test::read_file(settings_path(config_.state_dir)),
            "layout = 3\nconversion = " + conversion_fingerprint(config_) +
                "\ncache_dir = " + config_.cache_dir.string() + "\n");
  // The directory carries the setgid bit along with 0770, so the whole permission mask is
  // compared.
  EXPECT_EQ(fs::status(config_.state_dir).permissions() & fs::perms::mask,
            fs::perms(02770));
  EXPECT_EQ(fs::status(settings_path(config_.state_dir)).permissions(), fs::perms(0660));
  EXPECT_EQ(check_state_settings(config_)->kind, StateCheck::Kind::Same);
}

TEST_F(StateTest, LookupSettingLine) {
  // One text holds several cases: a line without "=", spaces and CRLF endings, a key given twice,
  // an empty value, a second "=" in a value and no final line feed.
  const std::string text = "x\r\n layout = 3 \r\nlayout=4\nempty=\nconversion =a=b";
  EXPECT_EQ(lookup_setting_line(text, "layout"), "3");
  // An empty value is found as "", which differs from a key that is absent.
  EXPECT_EQ(lookup_setting_line(text, "empty"), "");
  EXPECT_EQ(lookup_setting_line(text, "conversion"), "a=b");
  EXPECT_EQ(lookup_setting_line(text, "x"), std::nullopt);
  // Keys are matched with letter case.
  EXPECT_EQ(lookup_setting_line(text, "Layout"), std::nullopt);
}

// The state directory itself is missing here, and that too reads as no settings rather than as an
// error.
TEST_F(StateTest, NoSettingsFile) {
  EXPECT_EQ(check_state_settings(config_)->kind, StateCheck::Kind::NoSettings);
  EXPECT_EQ(read_state_settings(config_.state_dir).value(), std::nullopt);
}

TEST_F(StateTest, ComparisonTable) {
  const std::string fp = conversion_fingerprint(config_);
  const std::string cache = config_.cache_dir.string();
  // A case expects either a kind or an error. The `error` field is read only when `kind` is empty,
  // so the Io given in successful rows has no effect; `recorded` is compared for a changed
  // conversion and for errors other than Io.
  struct Case {
    std::string name;
    std::string text;
    std::optional<StateCheck::Kind> kind;  // none: an error
    ErrorKind error = ErrorKind::Io;
    std::string recorded;
  };
  // The rows cover tolerated differences first: order, spacing, a trailing "//" on the path and a
  // repeated key. Then come a missing or different value for each key, and last a byte that is not
  // valid UTF-8. Missing values show up as "?" in the results.
  const std::vector<Case> cases = {
      {"crlf, spaces, reordered", "cache_dir=" + cache + "\r\nconversion  =  " + fp +
                                      "\r\n layout= 3\r\n",
       StateCheck::Kind::Same, ErrorKind::Io, ""},
      {"trailing separator", "layout = 3\nconversion = " + fp + "\ncache_dir = " + cache + "//\n",
       StateCheck::Kind::Same, ErrorKind::Io, ""},
      {"first layout wins", "layout = 3\nlayout = 4\nconversion = " + fp + "\ncache_dir = " +
                                cache + "\n",
       StateCheck::Kind::Same, ErrorKind::Io, ""},
      {"no conversion", "layout = 3\ncache_dir = " + cache + "\n",
       StateCheck::Kind::ConversionChanged, ErrorKind::Io, "?"},
      {"other conversion", "layout = 3\nconversion = 0123456789abcdef\ncache_dir = " + cache + "\n",
       StateCheck::Kind::ConversionChanged, ErrorKind::Io, "0123456789abcdef"},
      {"no cache_dir", "layout = 3\nconversion = " + fp + "\n", std::nullopt,
       ErrorKind::StateMismatch, "?"},
      {"other cache_dir", "layout = 3\nconversion = " + fp + "\ncache_dir = /other\n",
       std::nullopt, ErrorKind::StateMismatch, "/other"},
      {"letter case", "layout = 3\nconversion = " + fp + "\ncache_dir = " + dir_.path().string() +
                          "/www/Tessaline\n",
       std::nullopt, ErrorKind::StateMismatch, dir_.path().string() + "/www/Tessaline"},
      {"layout 4", "layout = 4\nconversion = " + fp + "\ncache_dir = " + cache + "\n",
       std::nullopt, ErrorKind::UnknownLayout, "4"},
      {"no layout", "conversion = " + fp + "\ncache_dir = " + cache + "\n", std::nullopt,
       ErrorKind::UnknownLayout, "?"},
      {"not utf-8", "layout = 3\xff\n", std::nullopt, ErrorKind::Io, ""},
  };
  // The same file is rewritten for each row, and the row's name is added to failures to tell them
  // apart.
  for (const Case& c : cases) {
    write_settings(c.text);
    const auto check = check_state_settings(config_);
    if (c.kind) {
      ASSERT_TRUE(check) << c.name << ": " << check.error().message;
      EXPECT_EQ(check->kind, *c.kind) << c.name;
      if (*c.kind == StateCheck::Kind::ConversionChanged) {
        EXPECT_EQ(check->recorded, c.recorded) << c.name;
        EXPECT_EQ(check->current, fp) << c.name;
      }
    } else {
      ASSERT_FALSE(check) << c.name;
      EXPECT_EQ(check.error().kind, c.error) << c.name;
      // An Io error concerns the file and has no recorded value to compare; the other two name the
      // state directory as their path.
      if (c.error != ErrorKind::Io) {
        EXPECT_EQ(check.error().path, config_.state_dir.string()) << c.name;
        EXPECT_EQ(check.error().recorded, c.recorded) << c.name;
      }
      // Only a mismatch of cache directories also carries the configured path.
      if (c.error == ErrorKind::StateMismatch) {
        EXPECT_EQ(check.error().configured, cache) << c.name;
      }
    }
  }
}

// Only ConversionChanged gives a text. Same and the default NoSettings give none, and the reset
// advice must not appear on its own.
TEST_F(StateTest, DescribeConversionChange) {
  const StateCheck changed{StateCheck::Kind::ConversionChanged, "aaaa", "bbbb"};
  EXPECT_EQ(describe_conversion_change(changed),
            "the cache was built with other conversion settings (aaaa != bbbb)");
  EXPECT_EQ(describe_conversion_change_reset(changed),
            "the cache was built with other conversion settings (aaaa != bbbb); run "
            "`tessaline-batch reset`");
  EXPECT_EQ(describe_conversion_change_reset(StateCheck{StateCheck::Kind::Same, {}, {}}),
            std::nullopt);
  EXPECT_EQ(describe_conversion_change(StateCheck{}), std::nullopt);
}

}  // namespace
}  // namespace tess
