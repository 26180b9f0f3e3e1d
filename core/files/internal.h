// Helpers shared by the parts of core/files/ and used nowhere else: the
// atomic write inside a directory already open, and the times it sets.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/files/atomic_write.h"

namespace tess::files_internal {

// The next temporary name of write_atomic for a target file name.
std::string next_temp_name(const std::string& name);

// write_atomic inside an open directory: `dir` is its path for messages, and
// `name` and `temp_name` are the target's and the temporary file's names.
Status write_atomic_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                       const std::string& temp_name, const WriteOptions& options,
                       const RenameOps& ops);

// The futimens/utimensat times that set the modification time and leave the
// access time.
std::array<timespec, 2> mtime_only(std::chrono::system_clock::time_point mtime);

}  // namespace tess::files_internal
