// The display text of paths in messages, where every byte sequence that is
// not valid UTF-8 is shown as U+FFFD.
#pragma once

#include <filesystem>
#include <string>

#include "core/utf8.h"

namespace tess {

// The path as the platform writes it, made valid UTF-8.
std::string display_path(const std::filesystem::path& path);

}  // namespace tess
