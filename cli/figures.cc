/*
 * Turns numbers and stored times into short text for people. The functions are independent and
 * keep no state.
 */
#include "cli/figures.h"

#include <array>
#include <cstdio>

namespace tess {

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The unit is chosen before rounding: 1048575 bytes are just under 1024 KB, stay in KB and print
  // as "1024.0 KB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value, an exact tie to the even digit.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  return buffer;
}

std::string grouped_count(uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with six left
    // and one with three.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string signed_percent(uint64_t before, uint64_t after) {
  if (before == 0) return "0.0 %";
  // Converted before subtracting, since an unsigned difference would wrap when after is smaller.
  const double change =
      (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(before) * 100.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%+.1f %%", change);
  return buffer;
}

std::string display_utc_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'T') {
      out += ' ';
    } else if (c == 'Z') {
      out += " UTC";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tess
