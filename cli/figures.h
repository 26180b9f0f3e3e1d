// Numbers written for people in the output of status and check: byte counts
// in the largest fitting unit, counts with grouped digits, signed changes,
// and stored UTC times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

// "{x} bytes" below 1024, else KB, MB, GB or TB (never beyond) with one
// decimal rounded to nearest, ties to even: 1536 is "1.5 KB".
std::string human_bytes(uint64_t bytes);

// The decimal digits with a comma before every group of three from the
// right: 1234567 is "1,234,567".
std::string grouped_count(uint64_t count);

// The change from `before` to `after` as a percentage with its sign and one
// decimal ("-65.0 %", "+0.0 %"); "0.0 %" when before is 0.
std::string signed_percent(uint64_t before, uint64_t after);

// A stored UTC time for people: "T" becomes a blank and "Z" becomes " UTC".
std::string display_utc_text(std::string_view text);

}  // namespace tess
