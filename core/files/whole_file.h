// Small whole-file reads and writes, and looks at what is at a path. None of
// the writes is atomic; every failure is an I/O error naming the path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/values.h"
#include "core/error.h"

namespace tess {

// The whole content of a file; none when it does not exist.
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

// Writes all the bytes to an open file descriptor; errors name `path`.
Status write_fd(int fd, const std::filesystem::path& path, std::string_view bytes);

// Opens the file for writing with the extra open flags (O_APPEND, O_CREAT,
// O_TRUNC) and mode, writes all the bytes and closes it; with `exact_mode`
// the file then has that mode whatever the umask and its earlier mode. Not
// atomic: use write_atomic where a reader must never see part of the bytes.
Status write_file_bytes(const std::filesystem::path& path, int open_flags, FileMode mode,
                        std::string_view bytes, std::optional<FileMode> exact_mode = std::nullopt);

// Removes a file: true when it was removed, false when it did not exist.
Result<bool> remove_if_exists(const std::filesystem::path& file);

// What is at a path, a link at the end not followed. Whatever cannot be
// examined counts as nothing there.
enum class EntryType { None, Link, Regular, Directory, Other };
EntryType entry_type(const std::filesystem::path& path);
// Whether there is an entry of any kind at the path (a link is not followed).
bool entry_exists(const std::filesystem::path& path);

// Whether no regular file is at the path, links followed: nothing is there,
// or something else than a file. One that is there but cannot be examined
// (a permission, an I/O error) is an error instead.
Result<bool> regular_file_gone(const std::filesystem::path& path);

// The permission bits of what is at the path, links followed; none when it
// cannot be examined.
std::optional<FileMode> file_mode_of(const std::filesystem::path& path);

}  // namespace tess
