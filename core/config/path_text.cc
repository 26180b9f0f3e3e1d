/*
 * Gives messages a printable path by passing its native bytes through to_valid_utf8.
 */
#include "core/config/path_text.h"

namespace tess {

std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace tess
