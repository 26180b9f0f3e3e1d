// Decimal texts of floating-point numbers built from their shortest
// round-trip digits: the JSON number form and the plain form of messages.
#pragma once

#include <string>

namespace tess {

// The shortest digits that read back as the same value of the width, without
// sign, and the power of ten of the first digit. Only for finite non-zero values.
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};
DecimalDigits shortest_digits(double value);
DecimalDigits shortest_digits(float value);

// JSON form: null when not finite, "0.0" / "-0.0" for zero, plain notation
// with at least one fractional digit for exponents in [-5, 15] (64-bit) or
// [-6, 12] (32-bit), else scientific with a signed exponent ("1e-6", "1.5e+16").
std::string json_float_text(double value);
std::string json_float_text(float value);

// Plain notation of the shortest digits of the width, without an exponent
// and without a fractional part when there is none ("2", "1.5", "0.001",
// 1e23 as "100000000000000000000000"); "inf", "-inf" and "NaN" when not finite.
std::string plain_float_text(double value);
std::string plain_float_text(float value);

}  // namespace tess
