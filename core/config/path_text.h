// UTF-8 checks and the display text of paths in messages, where every byte
// sequence that is not valid UTF-8 is shown as U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

bool is_valid_utf8(std::string_view text);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// The path as the platform writes it, made valid UTF-8.
std::string display_path(const std::filesystem::path& path);

}  // namespace tess
