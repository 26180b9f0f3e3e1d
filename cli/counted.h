// A count and its noun in messages: the singular for exactly one, the plural
// for every other count ("1 variant", "0 variants", "1,234 originals").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

// How the count's digits are written.
using CountDigits = std::string (*)(uint64_t count);

// The plain decimal digits.
std::string decimal_digits(uint64_t count);

// The digits, a blank and the noun that agrees with the count.
std::string counted(uint64_t count, std::string_view singular, std::string_view plural,
                    CountDigits digits = decimal_digits);

}  // namespace tess
