/*
 * Joins a count and its noun; the number itself picks the noun, whatever text the digits function
 * returns.
 */
#include "cli/counted.h"

namespace tess {

std::string decimal_digits(uint64_t count) { return std::to_string(count); }

std::string counted(uint64_t count, std::string_view singular, std::string_view plural,
                    CountDigits digits) {
  return digits(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace tess
