/*
 * Checks that the noun follows the count and that the digits function affects only the number's
 * text.
 */
#include "cli/counted.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// Its output is unlike plain digits, so the rows using it show that the given function is called:
// 1 becomes "<1> variant".
std::string bracketed(uint64_t count) { return "<" + std::to_string(count) + ">"; }

TEST(Counted, TheNounAgreesWithTheCount) {
  const struct {
    uint64_t count;
    CountDigits digits;
    const char* text;
  } cases[] = {
      {0, decimal_digits, "0 variants"},
      {1, decimal_digits, "1 variant"},
      {2, decimal_digits, "2 variants"},
      {1001, decimal_digits, "1001 variants"},
      {1, bracketed, "<1> variant"},
      {12, bracketed, "<12> variants"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted(c.count, "variant", "variants", c.digits), c.text);
  EXPECT_EQ(counted(1, "directory", "directories"), "1 directory");
  EXPECT_EQ(counted(3, "directory", "directories"), "3 directories");
}

}  // namespace
}  // namespace tess
