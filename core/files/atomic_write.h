// Files replaced whole: a written target always holds either its previous
// content or all of the new bytes, and the temporary files of those writes
// are known by their names. Every failure is an I/O error naming the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/files/directories.h"

namespace tess {

// Told, before each wait, the error that refused the rename and the delay.
using RetryNotifier = std::function<void(const CoreError&, std::chrono::milliseconds)>;

struct WriteOptions {
  DirOptions dir_options;
  std::string_view bytes;  // the complete new content
  RetryNotifier retry_notifier;
  std::optional<std::chrono::system_clock::time_point> mtime;
};

// The system calls of the final rename, replaceable so that tests can refuse
// renames and skip the waits. The rename gets the directory's descriptor and
// the two names in it.
struct RenameOps {
  std::function<std::error_code(int dir_fd, const std::string& from, const std::string& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const RenameOps& system_rename_ops();

// Writes a temporary file beside the target, flushes it, and renames it over
// the target, retrying a refused rename after 0.1, 0.3, 0.7, 1.5 and 3 s.
Status write_atomic(const std::filesystem::path& target, const WriteOptions& options);
Status write_atomic_with(const std::filesystem::path& target, const WriteOptions& options,
                         const RenameOps& ops);

// The temporary name of write_atomic for a target file name:
// ".{name}.{pid}.{counter}{nanos}.tmp". When that would pass the 255-byte
// limit of a file name, {name} becomes a prefix of the name, "~" and 16
// hexadecimal digits of a hash of the whole name, so that it fits.
std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos);

// Whether a file name has the form of a write_atomic temporary file.
bool is_temp_name(std::string_view name);

// Whether a file name is exactly one that temp_file_name gives, with its pid
// and counter digits: what a cleanup of left temporary files may remove,
// unlike another hidden name that merely ends in ".tmp" (".htaccess.tmp").
bool is_own_temp_name(std::string_view name);

}  // namespace tess
