// Text written to a standard stream with its length: a NUL inside a message
// is written like every other byte instead of ending it.
#pragma once

#include <cstdio>
#include <string_view>

namespace tess {

// Writes the text as it is.
void write_text(std::FILE* stream, std::string_view text);

// Writes the text and a line feed.
void write_line(std::FILE* stream, std::string_view text);

}  // namespace tess
