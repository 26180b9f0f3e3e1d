#include "core/config/path_text.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Utf8, ValidAndInvalidTexts) {
  for (std::string_view valid : {"", "plain", "caf\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(is_valid_utf8(valid)) << valid;
  }
  // A Latin-1 byte, a truncated sequence, an overlong form, a surrogate, beyond U+10FFFF.
  for (std::string_view invalid : {"caf\xE9", "\xE2\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(invalid)) << invalid;
  }
}

TEST(DisplayPath, InvalidBytesShowAsReplacementCharacters) {
  EXPECT_EQ(display_path("/srv/caf\xE9/x"), "/srv/caf\xEF\xBF\xBD/x");
  EXPECT_EQ(display_path("/srv/ok"), "/srv/ok");
}

}  // namespace
}  // namespace tess
