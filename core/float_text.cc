/*
 * Turns floating-point values into decimal text in two steps: std::to_chars gives the shortest
 * scientific form, which is split into digits, exponent and sign, and a layout function then
 * places the point. The JSON and plain forms share those digits and differ in their range of plain
 * notation. Both deal with zero and non-finite values first, because the layouts need real digits
 * to work on.
 */
#include "core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tess {
namespace {

// Splits the shortest scientific form ("-1.5e+16") into digits and exponent.
DecimalDigits from_scientific(const char* first, const char* last) {
  DecimalDigits out;
  const char* p = first;
  if (p != last && *p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  // from_chars takes a minus but rejects a plus, so the plus is stepped over: "e+16" is read from
  // "16", "e-07" from "-07".
  if (p != last) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, out.exponent);
  return out;
}

template <typename F>
DecimalDigits shortest_of(F value) {
  // The shortest scientific form of a double has at most 24 characters, so the conversion cannot
  // run out of room.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return from_scientific(buf, result.ptr);
}

// Plain notation of digits d with first-digit exponent e; `point_zero` adds
// ".0" to a whole number.
std::string plain_layout(const DecimalDigits& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // No digit falls behind the point: "15" with exponent 3 gets two zeros and becomes "1500".
  if (e >= n - 1) {
    out += d.digits;
    out.append(static_cast<size_t>(e - (n - 1)), '0');
    if (point_zero) out += ".0";
  } else if (e < 0) {
    out += "0.";
    // "15" with exponent -3 gets two zeros after the point: "0.0015".
    out.append(static_cast<size_t>(-e - 1), '0');
    out += d.digits;
  } else {
    // The point falls inside the digits: "1234" with exponent 1 becomes "12.34".
    out += d.digits.substr(0, static_cast<size_t>(e) + 1);
    out += '.';
    out += d.digits.substr(static_cast<size_t>(e) + 1);
  }
  return out;
}

std::string scientific_layout(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  // Written without padding, so the "1e-07" of to_chars comes out as "1e-7".
  out += std::to_string(std::abs(d.exponent));
  return out;
}

template <typename F>
std::string json_form(F value, int min_exp, int max_exp) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  DecimalDigits d = shortest_of(value);
  if (d.exponent >= min_exp && d.exponent <= max_exp) return plain_layout(d, true);
  return scientific_layout(d);
}

template <typename F>
std::string plain_form(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return plain_layout(shortest_of(value), false);
}

}  // namespace

DecimalDigits shortest_digits(double value) { return shortest_of(value); }
DecimalDigits shortest_digits(float value) { return shortest_of(value); }

std::string json_float_text(double value) { return json_form(value, -5, 15); }
// Stays in float throughout: widened to double, 0.1f would print as 0.10000000149011612.
std::string json_float_text(float value) { return json_form(value, -6, 12); }

std::string plain_float_text(double value) { return plain_form(value); }
std::string plain_float_text(float value) { return plain_form(value); }

}  // namespace tess
