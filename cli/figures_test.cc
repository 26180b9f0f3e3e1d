/*
 * Pins the exact text of the figures, chiefly at the edges: unit limits, rounding ties, the
 * largest 64-bit value and a zero base.
 */
#include "cli/figures.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The largest value becomes 2^64 as a double; divided by 2^40 that is 2^24, hence "16777216.0 TB".
TEST(HumanBytes, UnitsAndRounding) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1048575, "1024.0 KB"},
      {1000189952000ull, "931.5 GB"},
      {1099511627776ull, "1.0 TB"},
      {1125899906842624ull, "1024.0 TB"},  // no unit beyond TB
      {18446744073709551615ull, "16777216.0 TB"},
      // 1.25 KB and 1.75 KB are exact ties: to the even digit.
      {1280, "1.2 KB"},
      {1792, "1.8 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

// Covers lengths that are a multiple of three, where a leading comma would appear without the
// check for the first digit.
TEST(GroupedCount, CommaEveryThreeDigits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},          {1000, "1,000"},
      {1234567, "1,234,567"}, {100000, "100,000"}, {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(grouped_count(count), text) << count;
}

// A change of 0.01 % rounds to "+0.0 %" and keeps its sign, while a base of 0 gives "0.0 %"
// without one.
TEST(SignedPercent, SignAndOneDecimal) {
  const struct {
    uint64_t before, after;
    const char* text;
  } cases[] = {
      {0, 0, "0.0 %"},
      {0, 500, "0.0 %"},
      {1000, 350, "-65.0 %"},
      {1000, 1000, "+0.0 %"},
      {1000000, 1000100, "+0.0 %"},
      {1000, 1500, "+50.0 %"},
      {1000, 0, "-100.0 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_percent(c.before, c.after), c.text) << c.before << " " << c.after;
}

TEST(DisplayUtcText, ReplacesTAndZ) {
  EXPECT_EQ(display_utc_text("2026-12-25T03:00:00Z"), "2026-12-25 03:00:00 UTC");
}

}  // namespace
}  // namespace tess
