// The changes that the Unix service plans make, each with its undo: writing
// the service file, and preparing the site's directories for the service
// user. Errors are the texts the plan runner prints after "error: ".
#pragma once

#include <cstdint>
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

// The text of the file that an install writes over: as read_service_file,
// but a symbolic link there is an error, since writing through it would
// change the file it points at.
std::expected<std::optional<std::string>, std::string> read_install_target(const std::filesystem::path& path);

// Writes the text, creating the file (mode 0644 unless `mode` is given) or
// truncating it, never through a symbolic link; a given mode is also set on
// a file that existed.
std::expected<FileUndo, std::string> write_service_file(const std::filesystem::path& path,
                                                        const std::string& text,
                                                        std::optional<unsigned> mode = std::nullopt);
// Writes the earlier text and mode back, or removes the file; gives what
// failed as "{path}: {error}".
std::optional<std::string> undo_file_write(const FileUndo& undo);

// A directory that existed before it was handed over: its owner and mode then.
struct EarlierOwner {
  std::filesystem::path path;
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned mode = 0;
};

// What the prepare step changed, for its undo.
struct PreparedStep {
  std::vector<std::filesystem::path> created;  // missing parents included, in the order of creation
  std::vector<EarlierOwner> handed_over;       // only the directories that existed
};

// Creates the site's missing directories (its own directory always) and
// hands them to the user; on failure it undoes what it changed.
std::expected<PreparedStep, std::string> prepare_step(const Config& config, const PlatformDirs& dirs,
                                                      const std::optional<std::string>& user,
                                                      SiteDirectory site);
// Gives the directories that existed back to their owner with their mode,
// and removes the directories made, the last first, each only when it is
// empty; failures are ignored.
void undo_prepare_step(const PreparedStep& step);

}  // namespace tess
