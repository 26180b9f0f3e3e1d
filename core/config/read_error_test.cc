/*
 * Compares rendered reading errors character by character, with and without a position. One test
 * goes through the TOML parser and a section reader; the others build their errors by hand, so
 * that ranges can be chosen freely, even past the end of the text.
 */
#include "core/config/read_error.h"

#include <gtest/gtest.h>

#include "core/config/sections.h"

namespace tess {
namespace {

// Attaches the text as a caller of the readers has to; without it the renderer falls back to the
// plain message.
ReadError with_text(std::string text, std::string message, TextSpan span) {
  ReadError error = read_error(std::move(message), span);
  error.text = std::make_shared<const std::string>(std::move(text));
  return error;
}

TEST(RenderReadError, QualityExample) {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "# line " + std::to_string(i) + "\n";
  text += "[avif]\nquality = -5\n";
  auto root = toml::parse(text);
  ASSERT_TRUE(root);
  auto result = read_input_avif(root->table().at("avif").value);
  ASSERT_FALSE(result);
  ReadError error = std::move(result.error()).under("avif");
  error.text = std::make_shared<const std::string>(text);
  // `quality = ` takes ten characters, so `-5` starts at column 11 and gets two carets.
  EXPECT_EQ(render_read_error(error),
            "TOML parse error at line 12, column 11\n"
            "   |\n"
            "12 | quality = -5\n"
            "   |           ^^\n"
            "invalid value: integer `-5`, expected u32\n");
}

TEST(RenderReadError, Lines) {
  struct Case {
    const char* text;
    TextSpan span;
    const char* rendered;
  };
  // Ranges are byte offsets into the whole text: in the first case `a = 1` with its line feed
  // takes 6 bytes and `b = ` 4, so `xy` is 10 to 12.
  const Case cases[] = {
      // The last line without a final line feed.
      {"a = 1\nb = xy", {10, 12}, "TOML parse error at line 2, column 5\n  |\n2 | b = xy\n  |     ^^\nm\n"},
      // A carriage return stays in the shown line.
      {"a = 12\r\n", {4, 6}, "TOML parse error at line 1, column 5\n  |\n1 | a = 12\r\n  |     ^^\nm\n"},
      // Carets are capped at the line and are at least one.
      {"k = [\n1]\n", {4, 9}, "TOML parse error at line 1, column 5\n  |\n1 | k = [\n  |     ^\nm\n"},
      {"k = 1\n", {4, 4}, "TOML parse error at line 1, column 5\n  |\n1 | k = 1\n  |     ^\nm\n"},
      // Columns count characters.
      {"\xc3\xa9 = 1\n", {5, 6}, "TOML parse error at line 1, column 5\n  |\n1 | \xc3\xa9 = 1\n  |     ^\nm\n"},
      // Past the end: measured from the last byte.
      {"k = ", {6, 6}, "TOML parse error at line 1, column 7\n  |\n1 | k = \n  |       ^\nm\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_read_error(with_text(c.text, "m", c.span)), c.rendered) << c.text;
}

TEST(RenderReadError, WithoutPosition) {
  ReadError error = read_error("boom");
  EXPECT_EQ(render_read_error(error), "boom\n");
  // Outermost key first, the order in which they are joined with dots.
  error.key_path = {"log", "file"};
  EXPECT_EQ(render_read_error(error), "boom\nin `log.file`\n");
}

}  // namespace
}  // namespace tess
