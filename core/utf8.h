// UTF-8 validation, decoding and encoding for the texts the program reads
// and shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is not
// well-formed (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(std::string_view text, size_t pos);
bool is_valid_utf8(std::string_view text);
// Decodes the scalar value at `pos` and advances past it; none for an
// ill-formed sequence (then `pos` is left unchanged).
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);
// Decodes the scalar value at `pos` and advances past it; an invalid
// sequence gives kReplacementChar and advances one byte.
char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tess
