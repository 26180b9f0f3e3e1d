// UTF-8 checks shared by the code that turns file names and file contents
// into text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tess {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it; none for an
// ill-formed sequence (then `pos` is left unchanged).
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

}  // namespace tess
