// The changes that the Unix service plans make, each with its undo: writing
// the service file, and preparing the site's directories for the service
// user. Errors are the texts the plan runner prints after "error: ".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/platform.h"
#include "core/site_dirs.h"

namespace tess {

// What writing a file leaves for its undo.
struct FileUndo {
  std::filesystem::path path;
  std::optional<std::string> previous;  // the text before; none when there was no file
  std::optional<unsigned> previous_mode;
};

// The text of a file, none when there is none; "{path}: {error}" when it
// exists and cannot be read.
std::expected<std::optional<std::string>, std::string> read_service_file(const std::filesystem::path& path);

// Writes the text, creating the file (mode 0644 unless `mode` is given) or
// truncating it; a given mode is also set on a file that existed.
std::expected<FileUndo, std::string> write_service_file(const std::filesystem::path& path,
                                                        const std::string& text,
                                                        std::optional<unsigned> mode = std::nullopt);
// Writes the earlier text and mode back, or removes the file; failures are ignored.
void undo_file_write(const FileUndo& undo);

// Creates the site's missing directories (its own directory always) and
// hands them to the user. Gives every directory made, missing parents
// included, in the order of creation; on failure it removes them again.
std::expected<std::vector<std::filesystem::path>, std::string> prepare_step(
    const Config& config, const PlatformDirs& dirs, const std::optional<std::string>& user,
    SiteDirectory site);
// Removes the directories made, the last first, each only when it is empty.
void undo_prepare_step(const std::vector<std::filesystem::path>& created);

}  // namespace tess
