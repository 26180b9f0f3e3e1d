// Strict UTF-8 decoding for the checks of key components: an ill-formed
// sequence is reported, not replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/path_text.h"  // is_valid_utf8

namespace tess {

// Decodes the code point at `pos` and advances `pos` past it; none for an
// ill-formed sequence (then `pos` is left unchanged).
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

}  // namespace tess
