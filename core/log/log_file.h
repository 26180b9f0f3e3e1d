// Appending one line to a log file, rotating it by size first. The file is
// opened and closed for every line, so a file moved away is created again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tess {

struct FileSink {
  std::filesystem::path path;
  uint64_t max_bytes = 0;
  uint32_t keep = 0;
};

// Rotates when the non-empty file would grow past max_bytes, then appends
// the line and a line feed. Rotation steps that fail are skipped; the error
// says why the line could not be written.
Status append_log_line(const FileSink& sink, std::string_view line);

// Moves the file to ".1", each ".i" to ".i+1" below `keep` and deletes
// ".keep"; with keep 0 the file is deleted.
void rotate_log_file(const std::filesystem::path& path, uint32_t keep);

}  // namespace tess
