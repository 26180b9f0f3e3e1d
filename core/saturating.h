// Unsigned arithmetic that stops at the largest value instead of wrapping,
// for limits and sizes computed from configured numbers.
#pragma once

#include <cstdint>
#include <limits>

namespace tess {

// a × b, or the largest uint64_t when the product does not fit.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace tess
