// Atomic file writes and directory creation with permission modes and a
// group. A written target always holds either its previous content or all of
// the new bytes; every failure is an I/O error naming the path concerned.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/config/values.h"
#include "core/error.h"

namespace tess {

struct DirOptions {
  std::optional<uint32_t> group;  // numeric group id given to what is created
  FileMode file_mode = 0644;
  FileMode dir_mode = 0755;  // applied as given, setgid bit included
};

// The options of a state directory: no group, files 0660, directories 02770.
DirOptions state_dir_options();

// Told, before each wait, the error that refused the rename and the delay.
using RetryNotifier = std::function<void(const CoreError&, std::chrono::milliseconds)>;

struct WriteOptions {
  DirOptions dir_options;
  std::string_view bytes;  // the complete new content
  RetryNotifier retry_notifier;
  std::optional<std::chrono::system_clock::time_point> mtime;
};

// The system calls of the final rename, replaceable so that tests can refuse
// renames and skip the waits.
struct RenameOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const RenameOps& system_rename_ops();

// Writes a temporary file beside the target, flushes it, and renames it over
// the target, retrying a refused rename after 0.1, 0.3, 0.7, 1.5 and 3 s.
Status write_atomic(const std::filesystem::path& target, const WriteOptions& options);
Status write_atomic_with(const std::filesystem::path& target, const WriteOptions& options,
                         const RenameOps& ops);

// The temporary name of write_atomic for a target file name.
std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos);

// Creates the directory and its missing parents; each one created gets the
// options' directory mode and group. A concurrent creator is tolerated.
Status create_dirs(const std::filesystem::path& dir, const DirOptions& options);

// Removes a file: true when it was removed, false when it did not exist.
Result<bool> remove_if_exists(const std::filesystem::path& file);

// Whether a file name has the form of a write_atomic temporary file.
bool is_temp_name(std::string_view name);

// The whole content of a file; none when it does not exist.
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

// Writes all the bytes to an open file descriptor; errors name `path`.
Status write_fd(int fd, const std::filesystem::path& path, std::string_view bytes);

// Applies a mode and optionally a group to an open file descriptor.
Status apply_mode_and_group(int fd, const std::filesystem::path& path, FileMode mode,
                            std::optional<uint32_t> group);

}  // namespace tess
