#include "core/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

namespace tess {
namespace {

using LargeVector = std::vector<uint8_t, LargeBlockAllocator<uint8_t>>;

TEST(LargeBlock, BlocksOfAHugePageOrMoreStartOnOneAndHoldTheirBytes) {
  struct Case {
    size_t bytes;
    bool huge_aligned;
  };
  const Case cases[] = {{1, false}, {4096, false}, {(2 << 20) - 1, false},
                        {2 << 20, true}, {(5 << 20) + 17, true}, {40 << 20, true}};
  for (const Case& c : cases) {
    LargeVector block(c.bytes);
    for (size_t i = 0; i < block.size(); i += 4093) block[i] = uint8_t(i);
    block.back() = 0xA5;
    if (c.huge_aligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % (2 << 20), 0u);
    }
    for (size_t i = 0; i + 1 < block.size(); i += 4093) ASSERT_EQ(block[i], uint8_t(i)) << i;
    EXPECT_EQ(block.back(), 0xA5) << c.bytes;
  }
}

TEST(LargeBlock, ValuesGivenAreKeptAndGrowthKeepsTheBytes) {
  LargeVector block(3 << 20, 7);
  EXPECT_EQ(block[0], 7);
  EXPECT_EQ(block[(3 << 20) - 1], 7);
  block.resize(9 << 20);  // moved to a larger block
  EXPECT_EQ(block[(3 << 20) - 1], 7);
  LargeString text(3 << 20, 'x');
  text += "end";
  EXPECT_TRUE(text.ends_with("xend"));
}

// A size whose rounding to pages and huge pages would wrap around is no
// block at all, not a small one.
TEST(LargeBlock, ASizePastWhatCanBeMappedIsBadAlloc) {
  EXPECT_THROW(allocate_large_block(SIZE_MAX - 4096), std::bad_alloc);
  EXPECT_THROW(allocate_large_block(SIZE_MAX), std::bad_alloc);
}

}  // namespace
}  // namespace tess
