// The output of `gen`: generated files written into a directory, or printed
// on the standard output as text or one JSON array.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "core/error.h"

namespace tess {

struct GeneratedFile {
  std::string name;  // "tessaline.conf", ".htaccess.tessaline", …
  std::string text;
};

// With `out_dir`: creates it and writes each file into it, printing "wrote
// <path>" (not under json or quiet); a failure stops at that file. Without:
// a JSON array under json, else the text of one file as generated, or each of
// several under a "# ---- <name> ----" line, separated by blank lines.
std::expected<void, CommandFailure> write_generated_files(
    const std::optional<std::filesystem::path>& out_dir, const OutputMode& mode,
    std::vector<GeneratedFile> files);

}  // namespace tess
